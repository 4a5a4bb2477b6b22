/*
 * Checks the signing, hex and comparison helpers against known results. Stored vectors are read
 * from a JSON fixture and taken through the whole chain: a secret becomes a seed, the seed yields
 * a public key or a signature, and verification runs over the timestamp joined to the body. The
 * helpers work on raw bytes held in strings, so hex appears only where the fixture stores keys and
 * signatures.
 */
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "offi/offi_hook.hpp"

namespace orvinex::platform {
namespace {

Json vectors() {
    std::ifstream in(std::filesystem::path(ORVINEX_FIXTURES_DIR) / "qq-open-platform" / "webhook-signature-vectors.json");
    std::stringstream ss;
    ss << in.rdbuf();
    // If the fixture cannot be opened the text is empty and the parse throws, which fails the
    // test.
    return Json::parse(ss.str());
}

TEST(Ed25519, ReproducesThePlatformVectors) {
    Json v = vectors();
    // Key derivation: the secret repeated to 32 bytes is the seed.
    const auto& kp = v["keypair_vector_from_docs"];
    EXPECT_EQ(offi::signingSeed(kp["secret"].get<std::string>()), kp["seed"].get<std::string>());
    auto pub = ed25519PublicKey(kp["seed"].get<std::string>());
    ASSERT_TRUE(pub);
    EXPECT_EQ(hexEncode(*pub), kp["public_key_hex"].get<std::string>());

    // The validation signature is deterministic.
    const auto& val = v["validation_vector_from_docs"];
    // Signing takes the derived seed, not the secret itself.
    auto sig = ed25519Sign(offi::signingSeed(val["secret"].get<std::string>()), val["signed_message"].get<std::string>());
    ASSERT_TRUE(sig);
    EXPECT_EQ(hexEncode(*sig), val["signature_hex"].get<std::string>());

    // The dispatch vector verifies over timestamp + raw body, and fails when anything changes.
    const auto& dv = v["dispatch_vector_computed_locally"];
    auto dpub = ed25519PublicKey(offi::signingSeed(dv["secret"].get<std::string>()));
    auto dsig = hexDecode(dv["header_X-Signature-Ed25519"].get<std::string>());
    ASSERT_TRUE(dpub && dsig);
    const std::string ts = dv["header_X-Signature-Timestamp"].get<std::string>();
    // The body is used exactly as stored. Parsing and writing it again could change spacing or key
    // order, and the signature covers bytes.
    const std::string body = dv["body_exact_bytes"].get<std::string>();
    EXPECT_TRUE(ed25519Verify(*dpub, ts + body, *dsig));
    EXPECT_FALSE(ed25519Verify(*dpub, ts + body + " ", *dsig));
    EXPECT_FALSE(ed25519Verify(*dpub, "1725442342" + body, *dsig));
    std::string flipped = *dsig;
    // Flips a single bit of the sixth byte, leaving the length right.
    flipped[5] ^= 1;
    EXPECT_FALSE(ed25519Verify(*dpub, ts + body, flipped));
    // An Ed25519 signature has 64 bytes; one cut to 63 must be refused, not read past its end.
    EXPECT_FALSE(ed25519Verify(*dpub, ts + body, dsig->substr(0, 63)));
}

TEST(Crypto, HexAndConstantTimeCompare) {
    // The explicit length is needed because the first byte is zero and would otherwise end the
    // string at once.
    EXPECT_EQ(hexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
    EXPECT_EQ(*hexDecode("00FF10"), std::string("\x00\xff\x10", 3));
    // An odd number of digits and a character outside 0-9 and a-f both yield no value. Uppercase
    // is accepted on input, though output is lowercase.
    EXPECT_FALSE(hexDecode("abc"));
    EXPECT_FALSE(hexDecode("zz"));
    EXPECT_TRUE(constantTimeEqual("secret", "secret"));
    EXPECT_FALSE(constantTimeEqual("secret", "secreT"));
    // A matching prefix is not enough when lengths differ. These lines check results only, not
    // timing.
    EXPECT_FALSE(constantTimeEqual("secret", "secret2"));
    EXPECT_FALSE(constantTimeEqual("", "x"));
    EXPECT_TRUE(constantTimeEqual("", ""));
}

}  // namespace
}  // namespace orvinex::platform
