// tests/support/crypto_env.h -- include in a test file that uses the crypto wrappers: the
// libraries are initialised once before the first test of the program.
#pragma once

#include <gtest/gtest.h>

#include "proto/crypto.h"

namespace mirantel::test {

class CryptoEnvironment : public ::testing::Environment {
    void SetUp() override { ASSERT_TRUE(crypto::crypto_init()); }
};

inline const auto* const crypto_environment = ::testing::AddGlobalTestEnvironment(new CryptoEnvironment);

}  // namespace mirantel::test
