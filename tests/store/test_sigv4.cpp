#include <gtest/gtest.h>

#include "store/s3_client.hpp"

using namespace quorin_data::store;

TEST(SigV4, Sha256OfEmpty) {
  EXPECT_EQ(sha256_hex("", 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The GET Object example of the AWS S3 Signature V4 documentation.
TEST(SigV4, AwsDocumentationGetObjectExample) {
  SigningInput in;
  in.method = "GET";
  in.canonical_uri = "/test.txt";
  in.payload_hash = sha256_hex("", 0);
  in.region = "us-east-1";
  in.amz_date = "20130524T000000Z";
  in.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                {"Range", "bytes=0-9"},
                {"x-amz-content-sha256", in.payload_hash},
                {"x-amz-date", in.amz_date}};
  Credentials c;
  c.access_key_id = "AKIAIOSFODNN7EXAMPLE";
  c.secret_access_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  EXPECT_EQ(sigv4_authorization(in, c),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

// The GET Bucket (list objects) example: sorted query, empty-value handling.
TEST(SigV4, AwsDocumentationListObjectsExample) {
  SigningInput in;
  in.method = "GET";
  in.canonical_uri = "/";
  in.query = {{"prefix", "J"}, {"max-keys", "2"}};
  in.payload_hash = sha256_hex("", 0);
  in.region = "us-east-1";
  in.amz_date = "20130524T000000Z";
  in.headers = {{"host", "examplebucket.s3.amazonaws.com"},
                {"x-amz-content-sha256", in.payload_hash},
                {"x-amz-date", in.amz_date}};
  Credentials c;
  c.access_key_id = "AKIAIOSFODNN7EXAMPLE";
  c.secret_access_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  std::string auth = sigv4_authorization(in, c);
  EXPECT_NE(auth.find("Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"),
            std::string::npos)
      << auth;
}

TEST(SigV4, UriEncodingOfKeys) {
  EXPECT_EQ(uri_encode("a b+c%d/é?#~._-", true), "a%20b%2Bc%25d/%C3%A9%3F%23~._-");
  EXPECT_EQ(uri_encode("a/b", false), "a%2Fb");
  // Keys are not normalised: leading '/' and '//' stay.
  EXPECT_EQ(uri_encode("/a//b/../c", true), "/a//b/../c");
  EXPECT_EQ(uri_decode("a%20b+c%2Bd%zz%", true), "a b c+d%zz%");
  EXPECT_EQ(uri_decode("a+b", false), "a+b");
}

TEST(SigV4, CanonicalQuerySortsAndEncodes) {
  EXPECT_EQ(canonical_query_string({{"uploads", ""}}), "uploads=");
  EXPECT_EQ(canonical_query_string({{"prefix", "a b/c"}, {"list-type", "2"}, {"continuation-token", "x+y="}}),
            "continuation-token=x%2By%3D&list-type=2&prefix=a%20b%2Fc");
}
