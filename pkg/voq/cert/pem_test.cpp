#include "pkg/voq/cert/pem.h"

#include <gtest/gtest.h>

namespace voq::pkg::voq::cert {
namespace {

TEST(Pem, DecodesBlocksAmongOtherTextWithHeadersAndRest) {
  const std::string text =
      "leading words\n"
      "-----BEGIN RSA PRIVATE KEY-----\n"
      "Proc-Type: 4,ENCRYPTED\n"
      "DEK-Info: AES-256-CBC,00112233445566778899AABBCCDDEEFF\n"
      "\n"
      "aGVs\n"
      "bG8=\n"
      "-----END RSA PRIVATE KEY-----\n"
      "between\n"
      "-----BEGIN CERTIFICATE-----\n"
      "d29ybGQ=\n"
      "-----END CERTIFICATE-----\n";
  std::string_view rest;
  auto first = DecodePem(text, &rest);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type, "RSA PRIVATE KEY");
  EXPECT_EQ(first->Bytes, "hello");
  EXPECT_EQ(first->Header("Proc-Type"), "4,ENCRYPTED");
  EXPECT_EQ(first->Header("DEK-Info"), "AES-256-CBC,00112233445566778899AABBCCDDEEFF");
  EXPECT_FALSE(first->Header("Missing"));
  EXPECT_TRUE(rest.starts_with("between\n-----BEGIN CERTIFICATE"));

  auto all = DecodeAllPem(text);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].Type, "CERTIFICATE");
  EXPECT_EQ(all[1].Bytes, "world");
  EXPECT_TRUE(all[1].Headers.empty());
}

TEST(Pem, SkipsMalformedBlocks) {
  const std::string text =
      "-----BEGIN A-----\nnot*base64\n-----END A-----\n"  // bad body
      "-----BEGIN B-----\naGk=\n-----END C-----\n"        // END names another type
      "-----BEGIN D-----\naGk=\n";                        // no END at all
  EXPECT_TRUE(DecodeAllPem(text).empty());
  std::string_view rest = "x";
  EXPECT_FALSE(DecodePem(text, &rest));
  EXPECT_EQ(rest, text);
  EXPECT_FALSE(DecodePem(""));
}

TEST(Pem, OnlyPemTakesBlocksAndBlanksAlone) {
  const std::string a = "-----BEGIN A-----\naGk=\n-----END A-----\n";
  const std::string b = "-----BEGIN B-----\nd29ybGQ=\n-----END B-----";
  const auto both = DecodeOnlyPem("\r\n" + a + "\n \t\n" + b + "\r\n\n");
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].Bytes, "hi");
  EXPECT_EQ((*both)[1].Type, "B");
  ASSERT_TRUE(DecodeOnlyPem(" \n"));
  EXPECT_TRUE(DecodeOnlyPem(" \n")->empty());
  // Line ends written the Windows way.
  const auto crlf = DecodeOnlyPem("-----BEGIN A-----\r\naGk=\r\n-----END A-----\r\n");
  ASSERT_TRUE(crlf);
  ASSERT_EQ(crlf->size(), 1u);
  EXPECT_EQ((*crlf)[0].Bytes, "hi");

  // Whatever a lenient reader passes over is refused here.
  const std::string refused[] = {
      "words\n" + a,                                           // text before
      a + "#!/bin/sh\nreboot\n",                               // text after
      a + "between\n" + b,                                     // text between
      a + "-----BEGIN C-----\nnot*base64\n-----END C-----\n",  // a block that does not decode
      "-----BEGIN A-----\naGk=\n-----END A----- tail\n",       // more on the END line
      a + "-----BEGIN D-----\naGk=\n",                         // no END
  };
  for (const auto& text : refused) EXPECT_FALSE(DecodeOnlyPem(text)) << text;
}

TEST(Pem, EncodeRoundTripsAnyBytes) {
  for (std::size_t size : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 200u}) {
    PemBlock block{"EC PRIVATE KEY", {}, std::string(size, '\0')};
    for (std::size_t i = 0; i < size; ++i) block.Bytes[i] = static_cast<char>(i * 37 + 11);
    std::string text = EncodePem(block);
    auto back = DecodePem(text);
    ASSERT_TRUE(back) << size;
    EXPECT_EQ(back->Type, block.Type);
    EXPECT_EQ(back->Bytes, block.Bytes) << size;
    EXPECT_EQ(text.find(':'), std::string::npos);  // no headers, no header block
  }
  PemBlock with_headers{"X", {{"Proc-Type", "4,ENCRYPTED"}}, "abc"};
  EXPECT_EQ(EncodePem(with_headers), "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\n\nYWJj\n-----END X-----\n");
}

}  // namespace
}  // namespace voq::pkg::voq::cert
