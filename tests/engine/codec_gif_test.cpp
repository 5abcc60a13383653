#include <gtest/gtest.h>

#include "codecs.h"
#include "imagetest.h"

