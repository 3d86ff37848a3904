/*
 * Turns one pipe-separated text line into a Handshake, or into an error naming the first thing
 * that did not fit. ParseHandshake cuts the line into views, checks them from left to right and
 * copies the accepted ones into the record. The core version is compared before the later fields
 * are read, so a mismatch there hides any later problem. The certificate comes last, and it alone
 * passes through the base64 decoder.
 */
#include "testhost/handshake.h"

#include <charconv>
#include <vector>

namespace testhost {

namespace {

// Keeps empty fields, so "a||b" gives three parts and an empty line gives one. The parts are views
// into line and must not outlive its text.
std::vector<std::string_view> SplitBars(std::string_view line) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t bar = line.find('|', start);
    if (bar == std::string_view::npos) {
      parts.push_back(line.substr(start));
      return parts;
    }
    parts.push_back(line.substr(start, bar - start));
    start = bar + 1;
  }
}

// Decimal integer with no sign, spaces or other characters.
bool ParseVersion(std::string_view text, int* out) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // The digit check above is needed because from_chars would accept a minus sign. A number too
  // large for int, such as 99999999999, comes back with an error code and is refused here.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

common::Result<std::string> DecodeBase64Unpadded(std::string_view text) {
  // One leftover character carries 6 bits, too few for a byte; two or three leftover characters
  // yield one or two bytes.
  if (text.size() % 4 == 1) {
    return common::Errorf("illegal base64 data: length %zu leaves a dangling character",
                          text.size());
  }
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = Base64Value(text[i]);
    if (v < 0) return common::Errorf("illegal base64 data at input byte %zu", i);
    // Each character adds 6 bits, and a byte is taken once 8 are waiting. For "TWE" the values are
    // 19, 22 and 4: after two characters bits is 12 and acc >> 4 gives 77 ('M'), after the third
    // bits is 10 and acc >> 2 masked gives 97 ('a'). The last 2 bits are dropped. Old bits shifted
    // out of the top of acc have already been written.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

common::Result<Handshake> ParseHandshake(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::vector<std::string_view> parts = SplitBars(line);
  // A line without a certificate still needs its fifth bar: "1|2|unix|/s|grpc|" has six fields,
  // the last one empty.
  if (parts.size() != 6) {
    return common::Errorf("unrecognized handshake line %s: want 6 fields, got %zu",
                          common::Quote(line).c_str(), parts.size());
  }
  Handshake h;
  if (!ParseVersion(parts[0], &h.core_version)) {
    return common::Errorf("invalid core protocol version %s", common::Quote(parts[0]).c_str());
  }
  if (h.core_version != kCoreProtocolVersion) {
    return common::Errorf("incompatible core protocol version %d, this host speaks %d",
                          h.core_version, kCoreProtocolVersion);
  }
  if (!ParseVersion(parts[1], &h.app_version)) {
    return common::Errorf("invalid application protocol version %s",
                          common::Quote(parts[1]).c_str());
  }
  h.network = std::string(parts[2]);
  h.address = std::string(parts[3]);
  if (h.network.empty() || h.address.empty()) {
    return common::Errorf("handshake line %s names no listener", common::Quote(line).c_str());
  }
  h.protocol = std::string(parts[4]);
  if (h.protocol != "grpc" && h.protocol != "netrpc") {
    return common::Errorf("unsupported plugin protocol %s", common::Quote(h.protocol).c_str());
  }
  h.server_cert_base64 = std::string(parts[5]);
  if (!h.server_cert_base64.empty()) {
    common::Result<std::string> der = DecodeBase64Unpadded(h.server_cert_base64);
    if (!der.ok()) return common::Wrap("invalid server certificate", der.error());
    // Handshake::tls() tests the decoded bytes, so an empty result must not pass as a certificate.
    if (der->empty()) return common::Error::Msg("invalid server certificate: empty");
    h.server_cert_der = std::move(*der);
  }
  return h;
}

}  // namespace testhost
