#include "testhost/handshake.h"

#include <gtest/gtest.h>

namespace testhost {
namespace {

TEST(DecodeBase64UnpaddedTest, Rfc4648VectorsWithoutPadding) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},           {"Zg", "f"},          {"Zm8", "fo"},          {"Zm9v", "foo"},
      {"Zm9vYg", "foob"}, {"Zm9vYmE", "fooba"}, {"Zm9vYmFy", "foobar"},
  };
  for (const Case& c : cases) {
    common::Result<std::string> r = DecodeBase64Unpadded(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(DecodeBase64UnpaddedTest, UsesTheStandardAlphabet) {
  common::Result<std::string> r = DecodeBase64Unpadded("+/8");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::string("\xfb\xff"));
}

TEST(DecodeBase64UnpaddedTest, RejectsPaddingForeignCharactersAndDanglingLength) {
  for (const char* bad : {"Zg==", "Zm8=", "Zm9v-_", "Zm 9v", "Z", "Zm9vY"}) {
    EXPECT_FALSE(DecodeBase64Unpadded(bad).ok()) << bad;
  }
}

TEST(ParseHandshakeTest, PlainLine) {
  common::Result<Handshake> h = ParseHandshake("1|2|unix|/tmp/plugin123456789|grpc|\n");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->core_version, 1);
  EXPECT_EQ(h->app_version, 2);
  EXPECT_EQ(h->network, "unix");
  EXPECT_EQ(h->address, "/tmp/plugin123456789");
  EXPECT_EQ(h->protocol, "grpc");
  EXPECT_FALSE(h->tls());
  EXPECT_TRUE(h->server_cert_der.empty());
}

TEST(ParseHandshakeTest, CertificateFieldIsDecoded) {
  common::Result<Handshake> h = ParseHandshake("1|2|unix|/tmp/p|grpc|Zm9vYmE");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_TRUE(h->tls());
  EXPECT_EQ(h->server_cert_base64, "Zm9vYmE");
  EXPECT_EQ(h->server_cert_der, "fooba");
}

TEST(ParseHandshakeTest, RejectsMalformedLines) {
  struct Case {
    const char* line;
    const char* error_part;
  } cases[] = {
      {"1|2|unix|/tmp/p|grpc", "want 6 fields"},
      {"1|2|unix|/tmp/p|grpc||", "want 6 fields"},
      {"", "want 6 fields"},
      {"x|2|unix|/tmp/p|grpc|", "core protocol version"},
      {"2|2|unix|/tmp/p|grpc|", "incompatible core protocol version 2"},
      {"1| 2|unix|/tmp/p|grpc|", "application protocol version"},
      {"1|-2|unix|/tmp/p|grpc|", "application protocol version"},
      {"1|2|unix||grpc|", "names no listener"},
      {"1|2|unix|/tmp/p|http|", "unsupported plugin protocol"},
      {"1|2|unix|/tmp/p|grpc|Zm9v=", "invalid server certificate"},
      {"1|2|unix|/tmp/p|grpc|\n\n", "invalid server certificate"},
  };
  for (const Case& c : cases) {
    common::Result<Handshake> h = ParseHandshake(c.line);
    ASSERT_FALSE(h.ok()) << common::Quote(c.line);
    EXPECT_NE(h.error().message().find(c.error_part), std::string::npos)
        << common::Quote(c.line) << ": " << h.error().message();
  }
}

}  // namespace
}  // namespace testhost
