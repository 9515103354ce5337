// Filled in by the shim tests.
#include <gtest/gtest.h>
