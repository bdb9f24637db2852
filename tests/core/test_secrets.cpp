#include "core/secrets.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/secret_samples.h"

namespace mrn::core {
namespace {

using test::secret_near_misses;
using test::secret_samples;

TEST(Secrets, EverySampleIsMaskedByItsRuleAndItsSurroundingsKept) {
    for (const auto& sample : secret_samples()) {
        const MaskedText masked = mask_secrets(sample.text);
        EXPECT_EQ(masked.text, sample.masked) << sample.rule;
        ASSERT_EQ(masked.counts.size(), 1u) << sample.rule << ": " << masked.summary();
        EXPECT_EQ(masked.counts[0].first, sample.rule);
        EXPECT_EQ(masked.counts[0].second, 1u) << sample.rule;
        EXPECT_EQ(masked.text.find(sample.secret), std::string::npos) << sample.rule;
    }
}

TEST(Secrets, EveryRuleHasASample) {
    std::set<std::string_view> sampled;
    for (const auto& sample : secret_samples()) {
        sampled.insert(sample.rule);
    }
    for (const SecretRule& rule : secret_rules()) {
        EXPECT_TRUE(sampled.count(rule.name)) << rule.name;
        EXPECT_FALSE(rule.label.empty()) << rule.name;
    }
}

TEST(Secrets, NearMissesStayAsTheyAre) {
    for (const std::string& text : secret_near_misses()) {
        const MaskedText masked = mask_secrets(text);
        EXPECT_EQ(masked.text, text);
        EXPECT_EQ(masked.total(), 0u) << text << ": " << masked.summary();
    }
}

TEST(Secrets, AllSamplesInOneTextAreCountedByRuleAndMaskingTwiceChangesNothing) {
    std::string text;
    std::string expected;
    for (const auto& sample : secret_samples()) {
        text += sample.text + "\n\n";
        expected += sample.masked + "\n\n";
    }
    for (const std::string& miss : secret_near_misses()) {
        text += miss + "\n";
        expected += miss + "\n";
    }
    const MaskedText masked = mask_secrets(text);
    EXPECT_EQ(masked.text, expected);
    EXPECT_EQ(masked.total(), secret_samples().size()) << masked.summary();
    const MaskedText again = mask_secrets(masked.text);
    EXPECT_EQ(again.text, masked.text);
    EXPECT_EQ(again.total(), 0u) << again.summary();
}

TEST(Secrets, APrivateKeyCutOffIsMaskedUpToWhatIsNoLongerBase64) {
    const MaskedText masked = mask_secrets(
        "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7\n...\n[exit 1]");
    EXPECT_EQ(masked.text, "-----BEGIN PRIVATE KEY-----\n***\n...\n[exit 1]");
    EXPECT_EQ(masked.summary(), "pem-private-key=1");
    const MaskedText encrypted = mask_secrets(
        "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,0AB1\n\nMIIEpQIBAAKC\n"
        "-----END RSA PRIVATE KEY-----");
    EXPECT_EQ(encrypted.text, "-----BEGIN RSA PRIVATE KEY-----\n***\n-----END RSA PRIVATE KEY-----");
}

TEST(Secrets, ASecretAroundAMaskedOneIsMaskedAsAWholeAndCountedOnce) {
    const MaskedText masked = mask_secrets("password=abc$ghp_R2d9xKq7LmN4pV8sT1wY6zA3bC5eF0gH2jK9 next");
    EXPECT_EQ(masked.text, "password=*** next");
    EXPECT_EQ(masked.total(), 1u) << masked.summary();
}

// (Found by the fuzz target: the key's body took "sshpass " in, and the
// option rule, which looked at the masked text, no longer saw its program.)
TEST(Secrets, EveryRuleSeesTheTextAsItCameNotAsAnotherRuleMaskedIt) {
    const MaskedText masked =
        mask_secrets("-----BEGIN PGP PRIVATE KEY BLOCK-----\nPRIVATE KE\n\nsshpass -p 'Qw3rty!9' ssh admin@10.0.0.5");
    EXPECT_EQ(masked.text.find("Qw3rty"), std::string::npos) << masked.text;
    EXPECT_EQ(masked.summary(), "pgp-private-key=1 sshpass-option=1");
}

TEST(Secrets, ConfiguredKeysAreMaskedWhereverTheyAppear) {
    const std::vector<std::string> keys = {"k-0123456789", "tok", ""};
    const MaskedText masked =
        mask_secrets("echo k-0123456789 | curl -d @- x; k-0123456789k-0123456789 tok stays", keys);
    EXPECT_EQ(masked.text, "echo *** | curl -d @- x; ****** tok stays");
    ASSERT_EQ(masked.counts.size(), 1u);
    EXPECT_EQ(masked.counts[0].first, CONFIGURED_KEY_RULE);
    EXPECT_EQ(masked.counts[0].second, 3u);
    EXPECT_EQ(mask_literals("password=abc k-0123456789", keys).text, "password=abc ***");
}

TEST(Secrets, SummaryAndLabelsNameTheRulesNeverTheSecrets) {
    const MaskedText masked = mask_secrets("password=hunter22 token=abcdef1234 sk-abcdefghijklmnopqrstuvwx");
    EXPECT_EQ(masked.summary(), "openai-key=1 secret-assignment=2");
    EXPECT_EQ(masked.labels(), "OpenAI 密钥、密码或密钥赋值");
    EXPECT_EQ(masked.text, "password=*** token=*** sk-***");
}

TEST(Secrets, TheOutputStaysWithinThreeTimesTheInput) {
    // The shortest secrets grow the most: one byte becomes three.
    std::string text;
    for (int i = 0; i < 200; ++i) {
        text += "pwd=x\n";
    }
    const MaskedText masked = mask_secrets(text);
    EXPECT_EQ(masked.total(), 200u);
    EXPECT_LE(masked.text.size(), 3 * text.size());
}

}  // namespace
}  // namespace mrn::core
