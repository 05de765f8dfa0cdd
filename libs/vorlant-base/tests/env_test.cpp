/*
 * Checks that a lookup tells an empty value from an absent one, on a fixed map and on the live
 * process environment, and which words count as true.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "vorlant_base/env.hpp"

using vorlant_base::env_truthy;
using vorlant_base::Environment;
using vorlant_base::MapEnvironment;

TEST(Environment, UnsetAndInvalidUtf8ReadAsAbsent) {
    // The byte 0xFF occurs nowhere in valid UTF-8.
    const MapEnvironment env{{"A", "x"}, {"EMPTY", ""}, {"BAD", "op\xff"}};
    EXPECT_EQ(env.get("A"), "x");
    EXPECT_EQ(env.get("EMPTY"), "");
    EXPECT_EQ(env.get("BAD"), std::nullopt);
    EXPECT_EQ(env.get("MISSING"), std::nullopt);
}

TEST(Environment, ProcessEnvironmentReadsLiveValues) {
    // A name no other test uses; the process environment is read at each call.
    ::setenv("VORLANT_BASE_ENV_TEST_ONLY", "v1", 1);
    EXPECT_EQ(Environment::process().get("VORLANT_BASE_ENV_TEST_ONLY"), "v1");
    ::setenv("VORLANT_BASE_ENV_TEST_ONLY", "\xc3", 1);
    // 0xC3 opens a two-byte sequence that the string ends without completing.
    EXPECT_EQ(Environment::process().get("VORLANT_BASE_ENV_TEST_ONLY"), std::nullopt);
    ::unsetenv("VORLANT_BASE_ENV_TEST_ONLY");
    EXPECT_EQ(Environment::process().get("VORLANT_BASE_ENV_TEST_ONLY"), std::nullopt);
}

TEST(Environment, TruthyValues) {
    // Case and surrounding blanks are ignored, including the non-ASCII no-break space U+00A0.
    for (const char* v : {"1", "on", "YES", " True\t", "\u00A0on"}) EXPECT_TRUE(env_truthy(v)) << v;
    for (const char* v : {"", " ", "0", "off", "no", "y", "t", "yes please", "2"}) EXPECT_FALSE(env_truthy(v)) << v;
}
