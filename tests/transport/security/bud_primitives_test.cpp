// Known-answer tests of the primitives against their published test vectors.

#include "transport/security/bud_primitives.h"

#include <gtest/gtest.h>

#include <string>

#include "transport/security/security_test_support.h"

namespace sec = tolm::transport::security;
using tolm::test::from_hex;
using tolm::test::to_hex;

TEST(BudPrimitives, Ed25519Rfc8032) {
    struct Case {
        const char* seed;
        const char* public_key;
        const char* message;
        const char* signature;
    } cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
         "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
         "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    };
    for (const auto& c : cases) {
        const auto seed = from_hex(c.seed);
        const auto message = from_hex(c.message);
        uint8_t pub[32], sig[64];
        ASSERT_EQ(sec::ed25519_public_from_seed(seed.data(), pub), 0);
        EXPECT_EQ(to_hex(pub, 32), c.public_key);
        ASSERT_EQ(sec::ed25519_sign(seed.data(), message, sig), 0);
        EXPECT_EQ(to_hex(sig, 64), c.signature);
        EXPECT_EQ(sec::ed25519_verify(pub, message, sig), 0);
        sig[5] ^= 1;
        EXPECT_EQ(sec::ed25519_verify(pub, message, sig), -1);
    }
}

TEST(BudPrimitives, X25519Rfc7748) {
    const auto alice = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const auto alice_pub =
        from_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    const auto bob = from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const auto bob_pub =
        from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    uint8_t a[32], b[32];
    ASSERT_EQ(sec::x25519_shared(alice.data(), bob_pub.data(), a), 0);
    ASSERT_EQ(sec::x25519_shared(bob.data(), alice_pub.data(), b), 0);
    EXPECT_EQ(to_hex(a, 32), shared);
    EXPECT_EQ(to_hex(b, 32), shared);
    // A low-order peer key gives an all-zero secret and is refused.
    const uint8_t zero[32] = {};
    EXPECT_EQ(sec::x25519_shared(alice.data(), zero, a), -5);
}

TEST(BudPrimitives, HkdfRfc5869) {
    const std::vector<uint8_t> ikm(22, 0x0b);
    const auto salt = from_hex("000102030405060708090a0b0c");
    const auto info = from_hex("f0f1f2f3f4f5f6f7f8f9");
    uint8_t prk[32], okm[42];
    ASSERT_EQ(sec::hkdf_extract(salt, ikm, prk), 0);
    EXPECT_EQ(to_hex(prk, 32), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
    ASSERT_EQ(sec::hkdf_expand(prk, info, okm, sizeof(okm)), 0);
    EXPECT_EQ(
        to_hex(okm, 42),
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(BudPrimitives, ChaCha20Poly1305Rfc8439) {
    std::vector<uint8_t> key(32);
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x80 + i);
    const auto nonce = from_hex("070000004041424344454647");
    const auto aad = from_hex("50515253c0c1c2c3c4c5c6c7");
    const std::string text =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
        "future, sunscreen would be it.";
    const std::string expected =
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
        "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
        "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116";
    // Split the plaintext and the associated data to exercise the gathered forms.
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const sec::AeadPart parts[] = {{p, 10}, {p + 10, 0}, {p + 10, text.size() - 10}};
    std::vector<uint8_t> out(text.size());
    uint8_t tag[16];
    sec::AeadSlot slot;
    ASSERT_EQ(sec::aead_encrypt(slot, sec::kCipherChaCha20Poly1305, key.data(), nonce.data(),
                                {sec::Bytes(aad.data(), 4), sec::Bytes(aad.data() + 4, 8)}, parts,
                                3, out.data(), tag),
              0);
    EXPECT_EQ(to_hex(out.data(), out.size()), expected);
    EXPECT_EQ(to_hex(tag, 16), "1ae10b594f09e26a7e902ecbd0600691");
    sec::aead_slot_free(slot);

    std::vector<uint8_t> back(text.size());
    ASSERT_EQ(sec::aead_decrypt_once(sec::kCipherChaCha20Poly1305, key.data(), nonce.data(),
                                     {sec::Bytes(aad)}, out.data(), out.size(), tag, back.data()),
              0);
    EXPECT_EQ(std::string(back.begin(), back.end()), text);
    tag[0] ^= 1;
    EXPECT_EQ(sec::aead_decrypt_once(sec::kCipherChaCha20Poly1305, key.data(), nonce.data(),
                                     {sec::Bytes(aad)}, out.data(), out.size(), tag, back.data()),
              -1);
}
