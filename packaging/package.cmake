# SPDX-License-Identifier: MIT
# `make package`: a Debian package built by CPack from the install rules.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VENDOR "The Tarnwick developers")
set(CPACK_PACKAGE_CONTACT "The Tarnwick developers <${TARNWICK_SUPPORT_ADDRESS}>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/strip-sections.cmake)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link come from dpkg-shlibdeps; what Qt loads at
# run time is named here: the window's platform plugins, and the readers of
# WebP, TGA, ICNS and WBMP pictures with the fonts the window is laid out for
# as recommendations.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-image-formats-plugins, fonts-liberation2")
if(TARNWICK_HOME_PAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${TARNWICK_HOME_PAGE})
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "batch image rotator for the desktop and the command line")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tarnwick turns or mirrors many image files in one go: a quarter, half or
three-quarter turn in either direction, or a flip. Every file is written to
an output folder in its own format and no source is changed. JPEG pictures
are turned losslessly wherever the format allows; HEIC and AVIF turn by
their rotation and mirror properties; PNG, GIF and TIFF keep
their exact pixels, palettes, bit depths, pages and frames; camera and phone
pictures are written upright with their metadata kept; every other picture
Qt can read becomes a BMP.
.
The package holds the window (tarnwick), which takes pictures from a file
manager, by drag and drop or a whole folder tree, and the command-line
program (tarnwick-cli) for scripts and servers.")

include(CPack)
