// SPDX-License-Identifier: MIT
#pragma once

// Tests run as root here, and root reads every folder. Taking the override
// rights away from the test's own thread (threads it starts meanwhile
// inherit that) lets a test meet a folder it may not read.
#include <dirent.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QFile>
#include <QString>
#include <cstring>

namespace tarnwick::test {

class WithoutReadOverride {
  public:
    WithoutReadOverride() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2];
        std::memcpy(reduced, saved_, sizeof reduced);
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        changed_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutReadOverride() {
        if (changed_) ::syscall(SYS_capset, &header_, saved_);
    }
    WithoutReadOverride(const WithoutReadOverride&) = delete;
    WithoutReadOverride& operator=(const WithoutReadOverride&) = delete;

  private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool changed_ = false;
};

// Takes every right on the folder away; true when reading it is now refused
// to this thread, false when the test cannot make it so.
inline bool makeUnreadable(const QString& folder) {
    const QByteArray path = QFile::encodeName(folder);
    if (::chmod(path.constData(), 0) != 0) return false;
    DIR* dir = ::opendir(path.constData());
    if (dir == nullptr) return true;
    ::closedir(dir);
    return false;
}

// Gives the rights back, so the temporary folder can be removed.
inline void makeReadable(const QString& folder) {
    ::chmod(QFile::encodeName(folder).constData(), 0755);
}

// While it lives, the process may open no further file, so a folder cannot
// be listed for a reason other than its rights. A thread that is to list
// folders meanwhile must be started before.
class NoFreeFiles {
  public:
    NoFreeFiles() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        rlimit limit = saved_;
        limit.rlim_cur = static_cast<rlim_t>(lowestFree);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~NoFreeFiles() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    NoFreeFiles(const NoFreeFiles&) = delete;
    NoFreeFiles& operator=(const NoFreeFiles&) = delete;

  private:
    rlimit saved_{};
};

}  // namespace tarnwick::test
