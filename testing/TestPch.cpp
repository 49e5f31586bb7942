// The owner of the test programs' precompiled GoogleTest header; it runs no test.
#include <gtest/gtest.h>
