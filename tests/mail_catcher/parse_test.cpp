#include <gtest/gtest.h>
#include "mail_catcher/parse.h"
TEST(X, Y) {}
