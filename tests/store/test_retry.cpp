// Retry, error mapping, wire form and secrecy against a fake server on 127.0.0.1.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "store/fake_http.hpp"
#include "store/http_util.hpp"
#include "store/retry.hpp"
#include "store/transport.hpp"
#include "store/s3_client.hpp"
#include "support/error_of.hpp"

using namespace quorin_data;
using namespace quorin_data::store;
using quorin_test::FakeHttpServer;
using quorin_test::FakeRequest;
using quorin_test::FakeResponse;

namespace {

const char* kSecret = "wJalrXUtnFEMI/K7MDENG/SECRETSECRET";
const char* kToken = "FwoGZXIvYXdzEJr//////////SESSIONTOKENVALUE";

ClientConfig fake_config(const FakeHttpServer& s) {
  ClientConfig c;
  c.endpoint = s.url();
  c.creds.access_key_id = "AKIDFAKE";
  c.creds.secret_access_key = kSecret;
  c.creds.session_token = kToken;
  c.retry_base_ms = 1;
  c.connect_timeout_ms = 2000;
  return c;
}

FakeResponse error(int status, const std::string& code, const std::string& msg = "msg") {
  FakeResponse r;
  r.status = status;
  r.headers = {{"x-amz-request-id", "REQ-" + code}};
  r.body = "<?xml version=\"1.0\"?><Error><Code>" + code + "</Code><Message>" + msg +
           "</Message><RequestId>BODY-ID</RequestId></Error>";
  return r;
}

void expect_no_secret(const std::string& m) {
  EXPECT_EQ(m.find("SECRETSECRET"), std::string::npos) << m;
  EXPECT_EQ(m.find("SESSIONTOKENVALUE"), std::string::npos) << m;
}

int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

TEST(Retry, Retries503TwiceThenSucceeds) {
  std::atomic<int> n{0};
  FakeHttpServer s([&](const FakeRequest&) {
    if (n++ < 2) return error(503, "ServiceUnavailable");
    FakeResponse ok;
    ok.body = "payload";
    return ok;
  });
  S3Client c(fake_config(s));
  auto got = c.get_object("bkt", "k");
  EXPECT_EQ(std::string(got.begin(), got.end()), "payload");
  RequestStats st = c.stats();
  EXPECT_EQ(st.retries, 2u);
  EXPECT_EQ(st.http_requests, 3u);
  EXPECT_EQ(st.get_object, 1u);
  EXPECT_EQ(s.count(), 3u);
}

TEST(Retry, BadRequestIsNotRetried) {
  FakeHttpServer s([&](const FakeRequest&) { return error(400, "InvalidArgument", "Bad arg"); });
  S3Client c(fake_config(s));
  try {
    c.head_object("bkt", "k");
    FAIL();
  } catch (const StoreError& e) {
    // HEAD answers carry no body: the status stands for the code.
    EXPECT_EQ(e.code(), "400");
    EXPECT_EQ(e.http_status(), 400);
    EXPECT_EQ(e.request_id(), "REQ-InvalidArgument");
    EXPECT_EQ(e.operation(), "HeadObject");
  }
  try {
    c.get_object("bkt", "k");
    FAIL();
  } catch (const StoreError& e) {
    EXPECT_EQ(e.code(), "InvalidArgument");
    EXPECT_EQ(e.service_message(), "Bad arg");
    EXPECT_EQ(e.request_id(), "REQ-InvalidArgument");  // the header wins over the body
    EXPECT_EQ(e.operation(), "GetObject");
    EXPECT_NE(std::string(e.what()).find("An error occurred (InvalidArgument) when calling the GetObject operation: Bad arg"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(c.stats().retries, 0u);
  EXPECT_EQ(s.count(), 2u);
  FakeHttpServer s404([&](const FakeRequest&) { return error(404, "NoSuchKey"); });
  S3Client c404(fake_config(s404));
  EXPECT_THROW(c404.get_object("bkt", "k"), StoreError);
  EXPECT_EQ(s404.count(), 1u);
}

TEST(Retry, RequestIdFromBodyWhenNoHeader) {
  FakeHttpServer s([&](const FakeRequest&) {
    FakeResponse r = error(409, "BucketNotEmpty");
    r.headers.clear();
    return r;
  });
  S3Client c(fake_config(s));
  try {
    c.delete_object("bkt", "k");
    FAIL();
  } catch (const StoreError& e) {
    EXPECT_EQ(e.request_id(), "BODY-ID");
    EXPECT_EQ(e.operation(), "DeleteObject");
  }
}

TEST(Retry, ThrottlingCodesAreRetriedUpToMaxAttempts) {
  FakeHttpServer s([&](const FakeRequest&) { return error(400, "Throttling", "Rate exceeded"); });
  ClientConfig cfg = fake_config(s);
  cfg.max_attempts = 4;
  S3Client c(cfg);
  try {
    c.list_objects_v2("bkt", "p", 10, std::nullopt);
    FAIL();
  } catch (const StoreError& e) {
    EXPECT_EQ(e.code(), "Throttling");
    EXPECT_EQ(e.operation(), "ListObjectsV2");
  }
  EXPECT_EQ(s.count(), 4u);
  EXPECT_EQ(c.stats().retries, 3u);
  FakeHttpServer slow([&](const FakeRequest&) { return error(503, "SlowDown"); });
  ClientConfig one = fake_config(slow);
  one.max_attempts = 1;
  S3Client c1(one);
  EXPECT_THROW(c1.get_object("bkt", "k"), StoreError);
  EXPECT_EQ(slow.count(), 1u);
}

TEST(Retry, ConnectionFailuresAreRetriedThenTransportError) {
  ClientConfig cfg;
  cfg.endpoint = "http://127.0.0.1:" + std::to_string(closed_port());
  cfg.creds.access_key_id = "AKIDFAKE";
  cfg.creds.secret_access_key = kSecret;
  cfg.creds.session_token = kToken;
  cfg.retry_base_ms = 1;
  S3Client c(cfg);
  try {
    c.get_object("bkt", "k");
    FAIL();
  } catch (const TransportError& e) {
    std::string m = e.what();
    EXPECT_NE(m.find("GetObject s3://bkt/k"), std::string::npos) << m;
    EXPECT_NE(m.find("after 3 attempts"), std::string::npos) << m;
    expect_no_secret(m);
  }
  EXPECT_EQ(c.stats().retries, 2u);
}

TEST(Retry, DroppedConnectionIsRetried) {
  std::atomic<int> n{0};
  FakeHttpServer s([&](const FakeRequest&) {
    FakeResponse r;
    if (n++ == 0) r.drop = true;
    r.body = "ok";
    return r;
  });
  S3Client c(fake_config(s));
  auto got = c.get_object("bkt", "k");
  EXPECT_EQ(std::string(got.begin(), got.end()), "ok");
  EXPECT_EQ(c.stats().retries, 1u);
}

TEST(Retry, FileBodyIsRewoundOnRetry) {
  namespace fs = std::filesystem;
  fs::path file = fs::temp_directory_path() / ("quorin-retry-" + std::to_string(::getpid()));
  std::string content(100000, 'x');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  { std::ofstream(file, std::ios::binary) << content; }
  std::atomic<int> n{0};
  FakeHttpServer s([&](const FakeRequest&) {
    if (n++ == 0) return error(500, "InternalError");
    return FakeResponse{};
  });
  S3Client c(fake_config(s));
  c.upload_file("bkt", "up", file.string());
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.body, content);
    EXPECT_EQ(r.headers.at("x-amz-content-sha256"), sha256_hex(content.data(), content.size()));
  }
  fs::remove(file);
}

TEST(Retry, FailedMultipartUploadIsAborted) {
  // Parts 2 and 4 fail; with parts in flight together the error raised is
  // still the first failing part's, and the upload is aborted, not completed.
  for (int concurrency : {1, 4}) {
    FakeHttpServer s([&](const FakeRequest& r) {
      if (r.method == "POST" && r.target.find("?uploads") != std::string::npos) {
        FakeResponse ok;
        ok.body = "<InitiateMultipartUploadResult><UploadId>UP1</UploadId></InitiateMultipartUploadResult>";
        return ok;
      }
      if (r.method == "PUT" && r.target.find("partNumber=2") != std::string::npos)
        return error(400, "EntityTooSmall");
      if (r.method == "PUT" && r.target.find("partNumber=4") != std::string::npos)
        return error(400, "InvalidPart");
      if (r.method == "PUT") {
        FakeResponse ok;
        ok.headers = {{"ETag", "\"e1\""}};
        return ok;
      }
      FakeResponse ok;
      ok.status = 204;
      return ok;
    });
    ClientConfig cfg = fake_config(s);
    cfg.multipart_threshold = 10;
    cfg.part_size = 8;
    cfg.max_concurrency = concurrency;
    S3Client c(cfg);
    std::vector<std::uint8_t> data(30, 'z');
    try {
      c.put_object("bkt", "big", data.data(), data.size());
      FAIL();
    } catch (const StoreError& e) {
      EXPECT_EQ(e.code(), "EntityTooSmall");
      EXPECT_EQ(e.operation(), "UploadPart");
    }
    auto reqs = s.requests();
    if (concurrency == 1) {
      ASSERT_EQ(reqs.size(), 4u);  // create, part 1, part 2, abort
    }
    EXPECT_EQ(reqs.back().method, "DELETE");
    EXPECT_EQ(reqs.back().target, "/bkt/big?uploadId=UP1");
    for (const auto& r : reqs) EXPECT_FALSE(r.method == "POST" && r.target.find("uploadId=") != std::string::npos);
    EXPECT_EQ(c.stats().abort_multipart_upload, 1u);
  }
}

TEST(Retry, MultipartCompletesWithPartsInOrder) {
  FakeHttpServer s([&](const FakeRequest& r) {
    FakeResponse ok;
    if (r.method == "POST" && r.target.find("?uploads") != std::string::npos)
      ok.body = "<InitiateMultipartUploadResult><UploadId>U&amp;2</UploadId></InitiateMultipartUploadResult>";
    else if (r.method == "PUT")
      ok.headers = {{"ETag", "\"etag-" + r.target.substr(r.target.find("partNumber=") + 11, 1) + "\""}};
    else
      ok.body = "<CompleteMultipartUploadResult><ETag>x</ETag></CompleteMultipartUploadResult>";
    return ok;
  });
  ClientConfig cfg = fake_config(s);
  cfg.multipart_threshold = 10;
  cfg.part_size = 8;
  S3Client c(cfg);
  std::string data = "0123456789abcdefghijk";  // 21 bytes: 8 + 8 + 5, sent in parallel
  c.put_object("bkt", "big", reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 5u);
  std::map<std::string, std::string> parts;
  for (const auto& r : reqs)
    if (r.method == "PUT") parts[r.target] = r.body;
  EXPECT_EQ(parts["/bkt/big?partNumber=1&uploadId=U%262"], "01234567");
  EXPECT_EQ(parts["/bkt/big?partNumber=2&uploadId=U%262"], "89abcdef");
  EXPECT_EQ(parts["/bkt/big?partNumber=3&uploadId=U%262"], "ghijk");
  EXPECT_EQ(reqs[4].method, "POST");
  EXPECT_NE(reqs[4].body.find("<Part><PartNumber>1</PartNumber><ETag>\"etag-1\"</ETag></Part>"
                              "<Part><PartNumber>2</PartNumber><ETag>\"etag-2\"</ETag></Part>"
                              "<Part><PartNumber>3</PartNumber><ETag>\"etag-3\"</ETag></Part>"),
            std::string::npos)
      << reqs[4].body;
  EXPECT_EQ(c.stats().upload_part, 3u);
}

TEST(Retry, StreamedUploadPartsFailuresAndAbandon) {
  // Parts numbered in the order written; `fail_part` answers an error.
  std::string fail_part;
  FakeHttpServer s([&](const FakeRequest& r) {
    FakeResponse ok;
    if (r.method == "POST" && r.target.find("?uploads") != std::string::npos) {
      ok.body = "<InitiateMultipartUploadResult><UploadId>S</UploadId></InitiateMultipartUploadResult>";
    } else if (r.method == "PUT" && r.target.find("partNumber=") != std::string::npos) {
      const std::string n = r.target.substr(r.target.find("partNumber=") + 11, 1);
      if (n == fail_part) return error(400, "InvalidPart");
      ok.headers = {{"ETag", "\"p" + n + "\""}};
    } else if (r.method == "POST") {
      ok.body = "<CompleteMultipartUploadResult><ETag>x</ETag></CompleteMultipartUploadResult>";
    } else if (r.method == "DELETE") {
      ok.status = 204;
    }
    return ok;
  });
  ClientConfig cfg = fake_config(s);
  cfg.multipart_threshold = 10;
  cfg.part_size = 8;
  S3Client c(cfg);
  auto write_in_threes = [](S3Client::Upload& u, const std::string& text) {
    for (std::size_t i = 0; i < text.size(); i += 3)
      u.write(reinterpret_cast<const std::uint8_t*>(text.data()) + i, std::min<std::size_t>(3, text.size() - i));
  };
  {  // Up to the threshold: one PutObject of the whole body.
    S3Client::Upload u(c, "bkt", "small");
    write_in_threes(u, "0123456789");
    u.finish();
    auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "PUT");
    EXPECT_EQ(reqs[0].target, "/bkt/small");
    EXPECT_EQ(reqs[0].body, "0123456789");
  }
  s.clear_requests();
  {  // Past it: parts of 8 bytes as they fill, the rest last, completed in order.
    S3Client::Upload u(c, "bkt", "big");
    write_in_threes(u, "0123456789abcdefghijk");
    u.finish();
    std::map<std::string, std::string> parts;
    std::string complete;
    for (const auto& r : s.requests()) {
      if (r.method == "PUT") parts[r.target] = r.body;
      if (r.method == "POST" && r.target.find("uploadId=") != std::string::npos) complete = r.body;
    }
    EXPECT_EQ(parts, (std::map<std::string, std::string>{{"/bkt/big?partNumber=1&uploadId=S", "01234567"},
                                                         {"/bkt/big?partNumber=2&uploadId=S", "89abcdef"},
                                                         {"/bkt/big?partNumber=3&uploadId=S", "ghijk"}}));
    EXPECT_NE(complete.find("<Part><PartNumber>1</PartNumber><ETag>\"p1\"</ETag></Part>"
                            "<Part><PartNumber>2</PartNumber><ETag>\"p2\"</ETag></Part>"
                            "<Part><PartNumber>3</PartNumber><ETag>\"p3\"</ETag></Part>"),
              std::string::npos)
        << complete;
  }
  // A failed part is raised (by a later write or by finish) and the upload
  // is aborted, never completed; so is one left unfinished.
  for (const bool finish : {true, false}) {
    s.clear_requests();
    fail_part = finish ? "2" : "";
    c.reset_stats();
    {
      S3Client::Upload u(c, "bkt", "bad");
      if (finish) {
        try {
          write_in_threes(u, std::string(40, 'x'));
          u.finish();
          FAIL();
        } catch (const StoreError& e) {
          EXPECT_EQ(e.code(), "InvalidPart");
          EXPECT_EQ(e.operation(), "UploadPart");
        }
      } else {
        write_in_threes(u, std::string(20, 'x'));
      }
    }
    auto reqs = s.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().method, "DELETE");
    EXPECT_EQ(reqs.back().target, "/bkt/bad?uploadId=S");
    EXPECT_EQ(c.stats().complete_multipart_upload, 0u);
    EXPECT_EQ(c.stats().abort_multipart_upload, 1u);
  }
}

TEST(Pool, BoundedWarmHandlesAndWaiters) {
  detail::ConnectionPool pool(2);
  CURL* a = pool.acquire();
  CURL* b = pool.acquire();
  EXPECT_NE(a, b);
  std::atomic<bool> got{false};
  CURL* c = nullptr;
  std::thread waiter([&] {
    c = pool.acquire();  // waits: both handles are out
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  pool.release(b);
  waiter.join();
  EXPECT_EQ(c, b);
  EXPECT_EQ(pool.created(), 2u);
  pool.release(c);
  pool.release(a);
  EXPECT_EQ(pool.acquire(), a);  // the last released, its connection warm
  pool.release(a);
}

TEST(Retry, CompleteMultipartErrorIn200IsAnError) {
  std::atomic<int> completes{0};
  FakeHttpServer s([&](const FakeRequest& r) {
    FakeResponse ok;
    if (r.method == "POST" && r.target.find("?uploads") != std::string::npos) {
      ok.body = "<InitiateMultipartUploadResult><UploadId>U</UploadId></InitiateMultipartUploadResult>";
    } else if (r.method == "PUT") {
      ok.headers = {{"ETag", "\"e\""}};
    } else if (r.method == "POST") {
      ok.body = completes++ == 0 ? "<Error><Code>InternalError</Code><Message>m</Message></Error>"
                                 : "<CompleteMultipartUploadResult/>";
    }
    return ok;
  });
  ClientConfig cfg = fake_config(s);
  cfg.multipart_threshold = 10;
  cfg.part_size = 8;
  S3Client c(cfg);
  std::vector<std::uint8_t> data(20, 'q');
  c.put_object("bkt", "big", data.data(), data.size());
  EXPECT_EQ(completes.load(), 2);
  EXPECT_EQ(c.stats().retries, 1u);
}

TEST(Wire, AwkwardKeysAreEncodedNotNormalised) {
  FakeHttpServer s([&](const FakeRequest&) { return FakeResponse{}; });
  ClientConfig cfg = fake_config(s);
  S3Client c(cfg);
  c.delete_object("bkt", "/a//b c+d?e#f%g\xC3\xA9/");
  cfg.escape_empty_segments = false;
  S3Client raw(cfg);
  raw.delete_object("bkt", "/a//b c+d?e#f%g\xC3\xA9/");
  raw.delete_object("bkt", "x/../y/./z");
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/bkt/%2Fa/%2Fb%20c%2Bd%3Fe%23f%25g%C3%A9/");
  EXPECT_EQ(reqs[1].target, "/bkt//a//b%20c%2Bd%3Fe%23f%25g%C3%A9/");
  EXPECT_EQ(reqs[2].target, "/bkt/x/../y/./z");
}

TEST(Wire, SignedHeadersAndQuery) {
  FakeHttpServer s([&](const FakeRequest&) {
    FakeResponse r;
    r.body = "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>";
    return r;
  });
  S3Client c(fake_config(s));
  c.list_objects_v2("bkt", "pre fix/", 10000, std::string("tok+/="));
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const FakeRequest& r = reqs[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target,
            "/bkt?list-type=2&encoding-type=url&max-keys=10000&prefix=pre%20fix%2F&continuation-token=tok%2B%2F%3D");
  EXPECT_EQ(r.headers.at("x-amz-content-sha256"), sha256_hex("", 0));
  EXPECT_EQ(r.headers.at("x-amz-security-token"), kToken);
  EXPECT_EQ(r.headers.at("x-amz-date").size(), 16u);
  EXPECT_EQ(r.headers.at("host"), "127.0.0.1:" + std::to_string(s.port()));
  const std::string& auth = r.headers.at("authorization");
  EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=AKIDFAKE/", 0), 0u) << auth;
  EXPECT_NE(auth.find("/us-east-1/s3/aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token, Signature="),
            std::string::npos)
      << auth;
}

TEST(Wire, DeleteObjectsBody) {
  FakeHttpServer s([&](const FakeRequest&) {
    FakeResponse r;
    r.body = "<DeleteResult><Error><Key>b&amp;</Key><Code>AccessDenied</Code><Message>no</Message></Error></DeleteResult>";
    return r;
  });
  S3Client c(fake_config(s));
  auto failures = c.delete_objects("bkt", {"a<1>", "b&"});
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].key, "b&");
  EXPECT_EQ(failures[0].code, "AccessDenied");
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/bkt?delete");
  EXPECT_NE(reqs[0].body.find("<Quiet>true</Quiet><Object><Key>a&lt;1&gt;</Key></Object><Object><Key>b&amp;</Key></Object>"),
            std::string::npos);
  EXPECT_FALSE(reqs[0].headers.at("content-md5").empty());
  EXPECT_THROW(c.delete_objects("bkt", std::vector<std::string>(1001, "k")), ValueError);
}

TEST(Secrets, NeverInMessagesEvenWhenTheServerEchoesThem) {
  // A hostile or debugging server that echoes the request's headers back.
  FakeHttpServer s([&](const FakeRequest& r) {
    std::string echo = r.headers.count("authorization") ? r.headers.at("authorization") : "";
    echo += " token=" + (r.headers.count("x-amz-security-token") ? r.headers.at("x-amz-security-token") : "");
    echo += std::string(" secret=") + kSecret;
    return error(403, "SignatureDoesNotMatch", echo);
  });
  S3Client c(fake_config(s));
  try {
    c.get_object("bkt", "k");
    FAIL();
  } catch (const StoreError& e) {
    std::string m = e.what();
    expect_no_secret(m);
    expect_no_secret(e.service_message());
    EXPECT_EQ(e.http_status(), 403);
    auto auth = s.requests()[0].headers.at("authorization");
    std::string sig = auth.substr(auth.find("Signature=") + 10);
    EXPECT_EQ(m.find(sig), std::string::npos) << m;
  }
}

TEST(Secrets, UserInfoOfTheEndpointIsNeitherSentNorShown) {
  EXPECT_EQ(detail::redact_userinfo("to http://u:pw@h:1/x?a=b@c and https://t@h2 or s3://b/k@v"),
            "to http://***@h:1/x?a=b@c and https://***@h2 or s3://b/k@v");
  auto message = [](const std::string& endpoint) {
    ClientConfig cfg;
    cfg.endpoint = endpoint;
    cfg.creds = {"AKIDFAKE", kSecret, "", std::nullopt, ""};
    cfg.retry_base_ms = 1;
    cfg.max_attempts = 1;
    try {
      S3Client(cfg).get_object("bkt", "k");
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  for (const std::string& m : {message("ftp://user:pw-PASSWORD@x"), message("http://user:pw-PASSWORD@")}) {
    EXPECT_EQ(m.find("PASSWORD"), std::string::npos) << m;
    EXPECT_NE(m.find("://***@"), std::string::npos) << m;
  }
  const std::string port = std::to_string(closed_port());
  const std::string m = message("http://user:pw-PASSWORD@127.0.0.1:" + port);
  EXPECT_NE(m.find("\"http://127.0.0.1:" + port + "/bkt/k\""), std::string::npos) << m;
  // The request goes to the host alone, signed for it.
  FakeHttpServer s([&](const FakeRequest&) { return FakeResponse{}; });
  ClientConfig cfg = fake_config(s);
  cfg.endpoint = "http://user:pw-PASSWORD@" + s.url().substr(7);
  S3Client(cfg).head_object("bkt", "k");
  const auto req = s.requests().at(0);
  EXPECT_EQ(req.headers.at("host"), s.url().substr(7));
  EXPECT_EQ(req.headers.count("authorization") ? req.headers.at("authorization").find("PASSWORD") : 0,
            std::string::npos);
}

TEST(Secrets, NoCredentialsFailsAtFirstRequestNotConstruction) {
  FakeHttpServer s([&](const FakeRequest&) { return FakeResponse{}; });
  ClientConfig cfg;
  cfg.endpoint = s.url();
  std::unique_ptr<S3Client> c;
  ASSERT_NO_THROW(c = std::make_unique<S3Client>(cfg));
  EXPECT_THROW(c->head_object("bkt", "k"), TransportError);
  EXPECT_EQ(s.count(), 0u);
}

TEST(Wire, AddressingStyles) {
  ClientConfig aws;
  aws.region = "eu-west-1";
  S3Client a(aws);
  EXPECT_EQ(a.url_for("my-bucket", std::string("a b/c")), "https://my-bucket.s3.eu-west-1.amazonaws.com/a%20b/c");
  EXPECT_EQ(a.url_for("my-bucket", std::nullopt), "https://my-bucket.s3.eu-west-1.amazonaws.com/");
  // AWS takes a leading '/' and "//" as sent.
  EXPECT_EQ(a.url_for("my-bucket", std::string("/x//y")), "https://my-bucket.s3.eu-west-1.amazonaws.com//x//y");
  // Names that are not DNS-safe over TLS fall back to path style.
  EXPECT_EQ(a.url_for("my.dotted.bucket", std::string("k")), "https://s3.eu-west-1.amazonaws.com/my.dotted.bucket/k");
  ClientConfig custom;
  custom.endpoint = "http://127.0.0.1:9000/";
  S3Client c(custom);
  EXPECT_TRUE(c.config().path_style);
  EXPECT_EQ(c.url_for("b", std::string("k")), "http://127.0.0.1:9000/b/k");
  EXPECT_EQ(c.url_for("b", std::nullopt), "http://127.0.0.1:9000/b");
  ClientConfig bad;
  bad.endpoint = "ftp://host";
  EXPECT_THROW(S3Client{bad}, ValueError);
}

TEST(Download, InterruptedTransferIsRetriedFromTheStart) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("quorin-dl-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string body(50000, 'b');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('A' + i % 23);
  std::atomic<int> n{0};
  FakeHttpServer s([&](const FakeRequest&) {
    FakeResponse r;
    r.body = body;
    if (n++ == 0) r.send_only = 1000;  // cut off mid-body
    return r;
  });
  S3Client c(fake_config(s));
  fs::path target = dir / "t.bin";
  c.download_file("bkt", "k", target.string());
  std::ifstream in(target, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, body);
  EXPECT_EQ(c.stats().retries, 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // In memory as well.
  n = 0;
  auto mem = c.get_object("bkt", "k");
  EXPECT_EQ(std::string(mem.begin(), mem.end()), body);
  fs::remove_all(dir);
}

TEST(Download, FailedTransferLeavesNoFile) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("quorin-dl2-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  FakeHttpServer s([&](const FakeRequest&) {
    FakeResponse r;
    r.body = std::string(10000, 'x');
    r.send_only = 100;  // always cut off
    return r;
  });
  S3Client c(fake_config(s));
  fs::path target = dir / "t.bin";
  EXPECT_THROW(c.download_file("bkt", "k", target.string()), TransportError);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(s.count(), 3u);
  fs::remove_all(dir);
}

TEST(RetryPolicy, DecisionsAndBackoffBounds) {
  detail::RetryPolicy p;
  p.max_attempts = 3;
  p.base_ms = 100;
  p.cap_ms = 1000;
  // Throttling and transient answers are retried while attempts remain.
  EXPECT_TRUE(p.retry_answer(503, "SlowDown", 1));
  EXPECT_TRUE(p.retry_answer(400, "Throttling", 2));
  EXPECT_TRUE(p.retry_answer(500, "", 1));
  EXPECT_FALSE(p.retry_answer(503, "SlowDown", 3));
  // Client errors are final.
  EXPECT_FALSE(p.retry_answer(400, "InvalidArgument", 1));
  EXPECT_FALSE(p.retry_answer(404, "NoSuchKey", 1));
  EXPECT_FALSE(p.retry_answer(301, "PermanentRedirect", 1));
  EXPECT_TRUE(p.retry_transport(CURLE_RECV_ERROR, 1));
  EXPECT_TRUE(p.retry_transport(CURLE_COULDNT_CONNECT, 2));
  EXPECT_FALSE(p.retry_transport(CURLE_RECV_ERROR, 3));
  EXPECT_FALSE(p.retry_transport(CURLE_WRITE_ERROR, 1));
  EXPECT_FALSE(p.retry_transport(CURLE_URL_MALFORMAT, 1));
  // Full jitter under an exponential ceiling that the cap bounds.
  EXPECT_EQ(p.delay(1, 0.0).count(), 0);
  EXPECT_EQ(p.delay(1, 1.0).count(), 100000);
  EXPECT_EQ(p.delay(3, 0.5).count(), 200000);
  EXPECT_EQ(p.delay(10, 1.0).count(), 1000000);
  EXPECT_EQ(p.delay(200, 1.0).count(), 1000000);
}

TEST(Redirect, BucketRegionIsFollowedOnceAndRemembered) {
  // The bucket "far" lives in eu-west-1: a request signed for another region
  // is answered 301 (GET) or 400 (HEAD, no body) naming the region.
  FakeHttpServer s([&](const FakeRequest& r) {
    const bool far = r.target.rfind("/far/", 0) == 0;
    const std::string& auth = r.headers.at("authorization");
    if (far && auth.find("/eu-west-1/s3/") == std::string::npos) {
      FakeResponse moved = error(r.method == "HEAD" ? 400 : 301, "PermanentRedirect", "use the bucket's endpoint");
      moved.headers.emplace_back("x-amz-bucket-region", "eu-west-1");
      return moved;
    }
    if (r.target.rfind("/loop/", 0) == 0) {
      FakeResponse moved = error(301, "PermanentRedirect");
      moved.headers.emplace_back("x-amz-bucket-region", auth.find("/ap-east-1/") == std::string::npos ? "ap-east-1" : "us-west-2");
      return moved;
    }
    FakeResponse ok;
    ok.body = "payload";
    return ok;
  });
  S3Client c(fake_config(s));
  auto got = c.get_object("far", "k");
  EXPECT_EQ(std::string(got.begin(), got.end()), "payload");
  ASSERT_EQ(s.count(), 2u);
  EXPECT_EQ(c.stats().redirects, 1u);
  EXPECT_EQ(c.stats().retries, 0u);
  // Remembered: straight to eu-west-1; other buckets keep the client's region.
  EXPECT_EQ(c.head_object("far", "k").size, 7u);
  EXPECT_EQ(c.get_object("near", "k").size(), 7u);
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_NE(reqs[2].headers.at("authorization").find("/eu-west-1/s3/"), std::string::npos);
  EXPECT_NE(reqs[3].headers.at("authorization").find("/us-east-1/s3/"), std::string::npos);
  // A fresh client learns it from a 400 answer to HEAD.
  S3Client h(fake_config(s));
  EXPECT_EQ(h.head_object("far", "k").size, 7u);
  EXPECT_EQ(h.stats().redirects, 1u);
  // Only once per request: a second redirect is the error.
  try {
    c.get_object("loop", "k");
    FAIL();
  } catch (const StoreError& e) {
    EXPECT_EQ(e.code(), "PermanentRedirect");
    EXPECT_EQ(e.http_status(), 301);
  }
  EXPECT_EQ(s.count(), 8u);
}

TEST(Limits, AnswerOverTheSizeCapSaysSo) {
  FakeHttpServer s([&](const FakeRequest&) {
    FakeResponse r;
    r.body = "<ListBucketResult>" + std::string(5000, ' ') + "</ListBucketResult>";
    return r;
  });
  ClientConfig cfg = fake_config(s);
  cfg.max_response_bytes = 4096;
  S3Client c(cfg);
  try {
    c.list_objects_v2("bkt", "p", 10, std::nullopt);
    FAIL();
  } catch (const TransportError& e) {
    const std::string m = e.what();
    EXPECT_NE(m.find("ListObjectsV2 s3://bkt: the response is larger than the client's limit of 4096 bytes"),
              std::string::npos)
        << m;
    EXPECT_EQ(m.find("curl error"), std::string::npos) << m;
  }
  EXPECT_EQ(s.count(), 1u);  // not retried: the answer would be as large again
  cfg.max_response_bytes = 8192;
  S3Client roomy(cfg);
  EXPECT_NO_THROW(roomy.list_objects_v2("bkt", "p", 10, std::nullopt));
}

TEST(Download, RangedPartsArePinnedRetriedAndJoined) {
  std::string object(50, '\0');
  for (std::size_t i = 0; i < object.size(); ++i) object[i] = static_cast<char>('A' + i % 26);
  std::atomic<int> part_503{0};
  std::atomic<bool> replaced{false}, ignore_range{false};
  FakeHttpServer s([&](const FakeRequest& r) {
    const bool empty = r.target == "/bkt/empty";
    auto range = r.headers.find("range");
    FakeResponse out;
    out.headers = {{"ETag", "\"v1\""}};
    if (range == r.headers.end() || ignore_range) {
      out.body = empty ? "" : object;
      return out;
    }
    if (empty) return error(416, "InvalidRange");
    if (auto m = r.headers.find("if-match"); m != r.headers.end() && (m->second != "\"v1\"" || replaced))
      return error(412, "PreconditionFailed");
    unsigned long a = 0, b = 0;
    std::sscanf(range->second.c_str(), "bytes=%lu-%lu", &a, &b);
    b = std::min<unsigned long>(b, object.size() - 1);
    if (a == 16 && part_503++ == 0) return error(503, "SlowDown");
    out.status = 206;
    out.body = object.substr(a, b - a + 1);
    out.headers.emplace_back("Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                                                  std::to_string(object.size()));
    return out;
  });
  ClientConfig cfg = fake_config(s);
  cfg.download_part_size = 8;
  S3Client c(cfg);
  auto got = c.get_object("bkt", "k");
  EXPECT_EQ(std::string(got.begin(), got.end()), object);
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 8u);  // 7 parts (8 * 6 + 2), part 3 retried once
  EXPECT_EQ(reqs[0].headers.at("range"), "bytes=0-7");
  EXPECT_EQ(reqs[0].headers.count("if-match"), 0u);
  for (std::size_t i = 1; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].headers.at("if-match"), "\"v1\"");
  EXPECT_EQ(c.stats().retries, 1u);
  EXPECT_EQ(c.stats().get_object, 1u);
  EXPECT_EQ(c.stats().bytes_received, object.size());
  // The same bytes into a file.
  namespace fs = std::filesystem;
  fs::path file = fs::temp_directory_path() / ("quorin-ranged-" + std::to_string(::getpid()));
  c.download_file("bkt", "k", file.string());
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), object);
  fs::remove(file);
  // An empty object (416 to a range) and a store that ignores Range.
  EXPECT_TRUE(c.get_object("bkt", "empty").empty());
  ignore_range = true;
  got = c.get_object("bkt", "k");
  EXPECT_EQ(std::string(got.begin(), got.end()), object);
  ignore_range = false;
  // The object replaced during the download: the store's error, no mixed bytes.
  replaced = true;
  try {
    c.get_object("bkt", "k");
    FAIL();
  } catch (const StoreError& e) {
    EXPECT_EQ(e.code(), "PreconditionFailed");
    EXPECT_EQ(e.http_status(), 412);
  }
}

// A store that sends no ETag: nothing pins the other parts to the first
// one's version, so the object is read again in one plain GET (replaced
// here after the first part: the new version whole, never a mix).
TEST(Download, WithoutAnETagOnePlainGet) {
  std::string v1(20, 'a'), v2(20, 'b');
  std::atomic<int> served{0};
  FakeHttpServer s([&](const FakeRequest& r) {
    const std::string& object = served++ == 0 ? v1 : v2;
    FakeResponse out;
    auto range = r.headers.find("range");
    if (range == r.headers.end()) {
      out.body = object;
      return out;
    }
    unsigned long a = 0, b = 0;
    std::sscanf(range->second.c_str(), "bytes=%lu-%lu", &a, &b);
    b = std::min<unsigned long>(b, object.size() - 1);
    out.status = 206;
    out.body = object.substr(a, b - a + 1);
    out.headers.emplace_back("Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                                                  std::to_string(object.size()));
    return out;
  });
  ClientConfig cfg = fake_config(s);
  cfg.download_part_size = 8;
  S3Client c(cfg);
  auto got = c.get_object("bkt", "k");
  EXPECT_EQ(std::string(got.begin(), got.end()), v2);
  namespace fs = std::filesystem;
  const fs::path file = fs::temp_directory_path() / ("quorin-noetag-" + std::to_string(::getpid()));
  served = 0;
  c.download_file("bkt", "k", file.string());
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), v2);
  fs::remove(file);
  const auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (std::size_t i : {1u, 3u}) EXPECT_EQ(reqs[i].headers.count("range"), 0u);
}

// The tail of an object by a suffix range, whatever the store makes of it.
TEST(Download, TailBySuffixRangeOrByOffsets) {
  const std::string object = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";  // 50 bytes
  enum class Mode { Suffix, IgnoresRange, FromStart, Short, Empty } mode = Mode::Suffix;
  FakeHttpServer s([&](const FakeRequest& r) {
    FakeResponse out;
    out.headers = {{"ETag", "\"v1\""}};
    const std::string range = r.headers.count("range") ? r.headers.at("range") : "";
    if (mode == Mode::Empty) return error(416, "InvalidRange");
    if (mode == Mode::IgnoresRange || range.empty()) {
      out.body = object;
      return out;
    }
    unsigned long a = 0, b = 0;
    if (range.rfind("bytes=-", 0) == 0) {
      const unsigned long n = std::stoul(range.substr(7));
      if (mode == Mode::FromStart) {  // "-N" read as "0-N"
        a = 0;
        b = n;
      } else {
        a = object.size() - std::min<unsigned long>(n, object.size()) + (mode == Mode::Short ? 3 : 0);
        b = object.size() - 1;
      }
    } else {
      std::sscanf(range.c_str(), "bytes=%lu-%lu", &a, &b);
    }
    b = std::min<unsigned long>(b, object.size() - 1);
    out.status = 206;
    out.body = object.substr(a, b - a + 1);
    out.headers.emplace_back("Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                                                  std::to_string(object.size()));
    return out;
  });
  S3Client c(fake_config(s));
  auto tail = [&](std::uint64_t n) {
    ObjectRange r = c.get_object_tail("bkt", "k", n);
    return std::string(r.bytes.begin(), r.bytes.end()) + "|" + std::to_string(r.object_size) + "|" + r.etag;
  };
  for (Mode m : {Mode::Suffix, Mode::IgnoresRange, Mode::FromStart}) {
    mode = m;
    const std::size_t before = s.requests().size();
    EXPECT_EQ(tail(8), "GHIJKLMN|50|\"v1\"");
    EXPECT_EQ(tail(64), object + "|50|\"v1\"");
    EXPECT_EQ(tail(49), object.substr(1) + "|50|\"v1\"");  // "0-49" is more than the tail, up to the end
    const auto reqs = s.requests();
    EXPECT_EQ(reqs[before].headers.at("range"), "bytes=-8");
    // Only the store that reads the suffix from the start is asked again, by offsets, pinned.
    ASSERT_EQ(reqs.size() - before, m == Mode::FromStart ? 4u : 3u);
    if (m == Mode::FromStart) {
      EXPECT_EQ(reqs[before + 1].headers.at("range"), "bytes=42-49");
      EXPECT_EQ(reqs[before + 1].headers.at("if-match"), "\"v1\"");
    }
  }
  mode = Mode::Empty;
  EXPECT_EQ(tail(8), "|0|");
  mode = Mode::Short;
  const std::string msg = error_of([&] { c.get_object_tail("bkt", "k", 8); });
  EXPECT_NE(msg.find("s3://bkt/k"), std::string::npos) << msg;
  EXPECT_NE(msg.find("holds 5 bytes"), std::string::npos) << msg;
  EXPECT_THROW(c.get_object_tail("bkt", "k", 0), ValueError);
}
