// Filled in by the catalogue tests.
#include <gtest/gtest.h>
