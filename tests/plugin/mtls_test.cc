// The automatically generated certificate, the client pool and the TLS
// context, checked with OpenSSL.
#include "plugin/mtls.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <string>
#include <vector>

#include "tests/plugin/test_util.h"

namespace plugin {
namespace {

X509Ptr ParseCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

EVP_PKEY* ParseKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

time_t AsTime(const ASN1_TIME* t) {
  tm parts{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &parts), 1);
  return timegm(&parts);
}

std::string NameEntry(X509_NAME* name, int nid) {
  char buf[256] = "";
  X509_NAME_get_text_by_NID(name, nid, buf, sizeof(buf));
  return buf;
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class GeneratedCertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = time(nullptr);
    generated_ = plugintest::MustGenerateCert();
    after_ = time(nullptr);
    cert_ = ParseCert(generated_.CertPEM);
    ASSERT_TRUE(cert_) << generated_.CertPEM;
  }

  time_t before_ = 0, after_ = 0;
  GeneratedCert generated_;
  X509Ptr cert_;
};

TEST_F(GeneratedCertTest, PEMBlocksOfCertificateAndSEC1Key) {
  EXPECT_EQ(generated_.CertPEM.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(CountOf(generated_.CertPEM, "-----BEGIN "), 1);
  EXPECT_EQ(generated_.KeyPEM.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(CountOf(generated_.KeyPEM, "-----BEGIN "), 1);
  EVP_PKEY* key = ParseKey(generated_.KeyPEM);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(cert_.get(), key), 1);
  EVP_PKEY_free(key);
}

TEST_F(GeneratedCertTest, KeyIsECDSAOnP521) {
  EVP_PKEY* pub = X509_get0_pubkey(cert_.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  char group[64] = "";
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof(group), &len), 1);
  EXPECT_STREQ(group, "secp521r1");
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 521);
}

TEST_F(GeneratedCertTest, SerialIsRandomBelowTwoTo128) {
  std::vector<std::string> serials;
  for (int i = 0; i < 4; ++i) {
    GeneratedCert other = i == 0 ? generated_ : plugintest::MustGenerateCert();
    X509Ptr cert = ParseCert(other.CertPEM);
    ASSERT_TRUE(cert);
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
    ASSERT_NE(bn, nullptr);
    EXPECT_FALSE(BN_is_negative(bn));
    EXPECT_LE(BN_num_bits(bn), 128);
    char* hex = BN_bn2hex(bn);
    serials.push_back(hex);
    OPENSSL_free(hex);
    BN_free(bn);
  }
  for (size_t i = 0; i < serials.size(); ++i) {
    for (size_t j = i + 1; j < serials.size(); ++j) EXPECT_NE(serials[i], serials[j]);
  }
}

TEST_F(GeneratedCertTest, SubjectAndIssuerAreLocalhostOfCorvane) {
  X509_NAME* subject = X509_get_subject_name(cert_.get());
  EXPECT_EQ(X509_NAME_entry_count(subject), 2);
  EXPECT_EQ(NameEntry(subject, NID_commonName), "localhost");
  EXPECT_EQ(NameEntry(subject, NID_organizationName), "Corvane");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert_.get())), 0);
}

TEST_F(GeneratedCertTest, OnlyDNSNameIsLocalhost) {
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert_.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(name->type, GEN_DNS);
  const ASN1_IA5STRING* dns = name->d.dNSName;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                        static_cast<size_t>(ASN1_STRING_length(dns))),
            "localhost");
  GENERAL_NAMES_free(names);
  EXPECT_EQ(X509_check_host(cert_.get(), "localhost", 0, 0, nullptr), 1);
}

TEST_F(GeneratedCertTest, ValidFromThirtySecondsAgoFor262980Hours) {
  time_t not_before = AsTime(X509_get0_notBefore(cert_.get()));
  time_t not_after = AsTime(X509_get0_notAfter(cert_.get()));
  // Certificate times have whole seconds.
  EXPECT_GE(not_before, before_ - 30 - 1);
  EXPECT_LE(not_before, after_ - 30 + 1);
  EXPECT_EQ(not_after - not_before, 262980LL * 3600 + 30);
}

TEST_F(GeneratedCertTest, KeyUsageBitsMakeMask53) {
  auto* usage =
      static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert_.get(), NID_key_usage, nullptr, nullptr));
  ASSERT_NE(usage, nullptr);
  // Bit i of the mask is bit i of the ASN.1 bit string (digitalSignature
  // is bit 0).
  int mask = 0;
  for (int bit = 0; bit < 9; ++bit) {
    if (ASN1_BIT_STRING_get_bit(usage, bit)) mask |= 1 << bit;
  }
  EXPECT_EQ(mask, 53);
  ASN1_BIT_STRING_free(usage);
  EXPECT_EQ(X509_get_key_usage(cert_.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT |
                                  KU_KEY_CERT_SIGN));
}

TEST_F(GeneratedCertTest, ExtendedKeyUsageClientThenServer) {
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(cert_.get(), NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  std::vector<int> nids;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
    nids.push_back(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i)));
  }
  EXTENDED_KEY_USAGE_free(eku);
  EXPECT_EQ(nids, (std::vector<int>{NID_client_auth, NID_server_auth}));
  EXPECT_EQ(X509_check_purpose(cert_.get(), X509_PURPOSE_SSL_CLIENT, 0), 1);
  EXPECT_EQ(X509_check_purpose(cert_.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
}

TEST_F(GeneratedCertTest, IsASelfSignedAuthority) {
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert_.get(), NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_TRUE(bc->ca);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(X509_verify(cert_.get(), X509_get0_pubkey(cert_.get())), 1);
  EXPECT_EQ(X509_check_issued(cert_.get(), cert_.get()), X509_V_OK);
  EXPECT_EQ(X509_get_version(cert_.get()), X509_VERSION_3);
}

TEST(CertPoolTest, CountsTheParsableCertificateBlocks) {
  const GeneratedCert a = plugintest::MustGenerateCert();
  const GeneratedCert b = plugintest::MustGenerateCert();
  std::string with_header = a.CertPEM;
  with_header.insert(with_header.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  std::string corrupt = a.CertPEM;
  corrupt.replace(corrupt.find('\n') + 1, 8, "AAAAAAAA");
  struct Case {
    std::string name, pem;
    size_t want;
  } cases[] = {
      {"one", a.CertPEM, 1},
      {"two", a.CertPEM + b.CertPEM, 2},
      {"text around", "leading text\n" + a.CertPEM + "between\n" + b.CertPEM + "trailing", 2},
      {"empty", "", 0},
      {"garbage", "not a certificate", 0},
      {"key only", a.KeyPEM, 0},
      {"key and cert", a.KeyPEM + b.CertPEM, 1},
      {"with headers", with_header, 0},
      {"unparsable body", corrupt, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCertPool(c.pem).size(), c.want) << c.name;
}

TEST(Base64Test, StandardAlphabetWithoutPadding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},           {"f", "Zg"},         {"fo", "Zm8"},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"\xfb\xef", "++8"}, {"\xff\xfe", "//4"},
  };
  for (const auto& c : cases) EXPECT_EQ(RawStdBase64(c.in), c.out) << c.in;
}

TEST(TLSContextTest, LoadsAKeyPairAndKeepsTheCertificateDER) {
  const GeneratedCert server = plugintest::MustGenerateCert();
  auto tls = TLSContext::New({server.CertPEM, server.KeyPEM, ""});
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  X509Ptr cert = ParseCert(server.CertPEM);
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  ASSERT_GT(len, 0);
  EXPECT_EQ((*tls)->CertDER(), std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
}

TEST(TLSContextTest, RefusesBrokenKeyPairs) {
  const GeneratedCert a = plugintest::MustGenerateCert();
  const GeneratedCert b = plugintest::MustGenerateCert();
  struct Case {
    std::string name, cert, key;
  } cases[] = {
      {"mismatched key", a.CertPEM, b.KeyPEM},
      {"no certificate", "", a.KeyPEM},
      {"no key", a.CertPEM, ""},
      {"garbage key", a.CertPEM,
       "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n"},
  };
  for (const auto& c : cases) {
    auto tls = TLSContext::New({c.cert, c.key, a.CertPEM});
    EXPECT_FALSE(tls.ok()) << c.name;
    if (!tls.ok()) {
      EXPECT_FALSE(tls.error().message().empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace plugin
