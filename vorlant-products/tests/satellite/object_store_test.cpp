// The archive client against the loopback store: paging, encoding, limits,
// faults, TLS and the keys that must never become paths.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <string>

#include "store_server.hpp"
#include "support/loopback.hpp"
#include "vorlant_products/satellite/object_store.hpp"
#include "vorlant_products/satellite/scans.hpp"

namespace {

namespace fs = std::filesystem;
namespace sat = vorlant_products::satellite;
using kelvane_test::ScopedEnv;
using kelvane_test::TempDir;
using kelvane_test::write_file;

// Every path under a directory, for "nothing written elsewhere" checks.
std::vector<fs::path> files_under(const fs::path& dir) {
    // Throws if the directory does not exist, so callers pass one that does. Directories are not
    // reported: an empty result means no files, not an empty tree. The iterator's order is
    // unspecified, so the sort is what lets callers compare the result with a written-out list.
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Runs each test against its own loopback store. Members are built in the order they are declared,
// not in the order of the initializer list, so root must stay above server, whose constructor
// takes root's path. The settings are filled in the constructor body, once the server is there to
// supply them.
class StoreTest : public ::testing::Test {
protected:
    StoreTest() : server(root.path()), ca("VORLANT_CA_BUNDLE", satellite_test::ca_bundle().string()) {
        settings = server.settings();
    }
    // The first directory under root is the bucket, and the slashes of the key become directories
    // below it, which is why the parents are created before the file is written.
    void put(const std::string& key, std::string_view bytes) {
        const fs::path p = root / ("noaa-goes19/" + key);
        fs::create_directories(p.parent_path());
        write_file(p, bytes);
    }
    // Builds a new agent at each call from the settings as they then stand. The tests depend on
    // this: they change the timeout, the size ceiling or the CA variable first and expect the next
    // agent() to be made under the new values.
    sat::Agent agent() const { return sat::build_agent(settings); }

    TempDir root;
    TempDir work;
    satellite_test::StoreServer server;
    ScopedEnv ca;
    sat::StoreSettings settings;
};

TEST_F(StoreTest, PagesAreFollowedWithEncodedTokensAndPrefix) {
    // Five objects of three bytes share the hour 07 prefix. The one under hour 08 must not appear
    // in the listing, which shows that the prefix is applied.
    for (int i = 0; i < 5; ++i) put("ABI-L2-CMIPC/2025/032/07/f" + std::to_string(i) + ".nc", "abc");
    put("ABI-L2-CMIPC/2025/032/08/other.nc", "x");
    server.script(R"({"page_size": 2})");
    auto listed = sat::list_s3_objects(agent(), settings, "noaa-goes19", "ABI-L2-CMIPC/2025/032/07/");
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ((*listed)[i].key, "ABI-L2-CMIPC/2025/032/07/f" + std::to_string(i) + ".nc");
        EXPECT_EQ((*listed)[i].size, 3u);
        EXPECT_EQ((*listed)[i].last_modified, "2025-02-01T07:05:00.000Z");
    }
    // Five objects at two to a page come as 2 + 2 + 1, hence exactly three requests. Only the
    // second and third carry a continuation token.
    const auto log = server.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].path, "/?list-type=2&prefix=ABI-L2-CMIPC%2F2025%2F032%2F07%2F&max-keys=1000");
    // The token tok/+=&2 is written "tok/+=&amp;2" in the XML.
    EXPECT_EQ(log[1].path,
              "/?list-type=2&prefix=ABI-L2-CMIPC%2F2025%2F032%2F07%2F&max-keys=1000&continuation-token=tok%2F%2B%3D%262");
    // The bucket travels as the first label of the host name and not in the path, so the Host
    // header is the place to check it.
    EXPECT_EQ(log[0].host, "noaa-goes19.localhost:" + std::to_string(server.port()));
}

// Two ways a store could keep a client paging for ever. A repeated token is noticed on the second
// answer, after two requests. Tokens that always differ can only be stopped by the page limit,
// which is 50 in the settings the loopback server hands out and 200 by default.
TEST_F(StoreTest, ListingsThatNeverEndAreCutOff) {
    put("p/a.nc", "a");
    struct Case {
        const char* script;
        const char* text;
        std::size_t max_requests;
    };
    for (const Case& c : {Case{R"({"page_size": 1, "tokens": "repeat"})", "repeated continuation token", 2},
                          Case{R"({"page_size": 1, "tokens": "endless"})", "did not end within 50 pages", 50}}) {
        server.script(c.script);
        auto listed = sat::list_s3_objects(agent(), settings, "noaa-goes19", "p/");
        ASSERT_FALSE(listed) << c.script;
        EXPECT_NE(listed.error().message().find(c.text), std::string::npos) << listed.error().message();
        // The log is expected to hold this case's requests alone, so each case relies on script()
        // starting a new log. The number is an upper bound; the message checked above tells which
        // rule ended the walk.
        EXPECT_LE(server.requests().size(), c.max_requests);
    }
}

TEST_F(StoreTest, ListingBodiesAreBoundedAndParsedInLinearTime) {
    // Ten MiB of contents that never close: every piece is searched once.
    std::string body;
    // The body is filled to exactly the limit. The repeated piece is 15 bytes, so 699050 of them
    // make 10485750 bytes and the append below adds the last 10 as plain text.
    body.reserve(sat::kListingBodyLimit + 1);
    while (body.size() + 15 <= sat::kListingBodyLimit) body += "<Contents><Key>";
    body.append(sat::kListingBodyLimit - body.size(), 'x');
    write_file(work / "limit.xml", body);
    // One byte more than the limit. The pair of files pins the boundary: a body of exactly
    // 10485760 bytes is read and parsed, and 10485761 bytes are refused.
    write_file(work / "over.xml", body + "x");
    server.script(R"({"listing_body": ")" + (work / "limit.xml").string() + R"("})");
    const auto t0 = std::chrono::steady_clock::now();
    auto listed = sat::list_s3_objects(agent(), settings, "noaa-goes19", "p/");
    const auto spent = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(listed) << listed.error().message();
    // No Contents element is ever closed, so none counts as an object. Unclosed elements give an
    // empty listing and not an error.
    EXPECT_TRUE(listed->empty());
    EXPECT_LT(spent, std::chrono::seconds(10));  // a quadratic walk takes hours

    server.script(R"({"listing_body": ")" + (work / "over.xml").string() + R"("})");
    auto over = sat::list_s3_objects(agent(), settings, "noaa-goes19", "p/");
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().message().find("longer than the limit of 10485760 bytes"), std::string::npos)
        << over.error().message();
}

TEST_F(StoreTest, DownloadsReuseReplaceAndFailCleanly) {
    const std::string key = "ABI-L2-CMIPC/2025/032/07/file.nc";
    put(key, "0123456789");
    // The length of 10 matches the stored bytes and is what the byte count is checked against. The
    // modification text is arbitrary here.
    const sat::S3Object object{key, 10, "lm"};
    const fs::path cache = work / "cache";
    const fs::path path = *sat::object_cache_path(cache, "noaa-goes19", key);
    EXPECT_EQ(path, cache / "satellite" / "noaa-goes19" / "ABI-L2-CMIPC" / "2025" / "032" / "07" / "file.nc");

    // The last argument allows a cached copy to be used. It is true here and in the next call,
    // where the second finds the file the first one stored; the fault cases below pass false, so
    // that they reach the server although a good copy exists.
    auto first = sat::download_object_to_path(agent(), settings, "noaa-goes19", path, object, true);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_FALSE(first->cache_hit);
    EXPECT_EQ(kelvane_test::read_file(path), "0123456789");

    server.script("{}");
    auto again = sat::download_object_to_path(agent(), settings, "noaa-goes19", path, object, true);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->cache_hit);
    EXPECT_TRUE(server.requests().empty());  // a cached file of the listed size costs no request

    // Faults: the old file stays and no temporary file is left beside it.
    // Only the stall needs a short limit; a one-second limit on every case
    // failed the status-500 case on a loaded machine before the server answered.
    // A request that failed names the object's URL: "status 500 Internal
    // Server Error" alone was all a failed batch said.
    const std::uint64_t unhurried = settings.timeout_seconds;
    const std::string url = sat::object_url(settings, "noaa-goes19", key);
    struct Case {
        const char* action;
        std::string text;
        std::uint64_t timeout_seconds;
    };
    // The bodies are ten bytes long, so short:3 delivers 10 - 3 = 7. The stall outlasts its
    // one-second limit by a wide margin, and since the end of its message comes from the
    // transport, only the beginning and the words "timed out" are compared.
    for (const Case& c : {Case{"status:500", "download of " + url + " failed: status 500 Internal Server Error",
                               unhurried},
                          Case{"short:3",
                               "downloaded byte count mismatch for ABI-L2-CMIPC/2025/032/07/file.nc: "
                               "expected 10, got 7",
                               unhurried},
                          Case{"stall:4", "download of " + url + " failed: ", 1}}) {
        settings.timeout_seconds = c.timeout_seconds;
        server.script(std::string(R"({"faults": {")") + key + R"(": [")" + c.action + R"("]}})");
        auto failed = sat::download_object_to_path(agent(), settings, "noaa-goes19", path, object, false);
        ASSERT_FALSE(failed) << c.action;
        EXPECT_TRUE(failed.error().message().starts_with(c.text)) << failed.error().message();
        if (std::string_view(c.action).starts_with("stall")) {
            EXPECT_NE(failed.error().message().find("timed out"), std::string::npos) << failed.error().message();
        }
        EXPECT_EQ(kelvane_test::read_file(path), "0123456789") << c.action;
        // The list is exact, so any leftover beside the object would fail it. The digest file
        // written by the first successful download is the one extra file expected.
        EXPECT_EQ(files_under(work.path()), (std::vector<fs::path>{path, sat::object_digest_path(path)})) << c.action;
    }
}

// A cached copy is reused only when its length and then its digest are the
// listed object's. Before, a cached file of the listed length was reused
// whatever its bytes: an ABI file with its CMI:add_offset rewritten in place
// (same length) was drawn and reported as a cache hit.
TEST_F(StoreTest, CachedObjectsAreCheckedByTheirDigest) {
    const std::string key = "ABI-L2-CMIPC/2025/032/07/file.nc";
    const std::string stored = "0123456789";
    put(key, stored);
    const sat::S3Object object{key, 10, "lm"};
    // Each case damages a good cache entry through change, then says whether the next download may
    // use it and whether the damaged pair is kept under another name. A copy is moved aside only
    // when its digest was readable, was for this key and disagreed with the bytes. A wrong length
    // or an unusable digest just causes a new download.
    struct Case {
        const char* what;
        std::function<void(const fs::path& file, const fs::path& digest)> change;
        bool hit;
        bool set_aside;  // both files moved aside as a digest mismatch
    };
    const auto write = [](const fs::path& p, std::string_view text) { write_file(p, text); };
    const Case cases[] = {
        {"intact", [](auto&, auto&) {}, true, false},
        {"one byte changed, same length", [&](const fs::path& f, auto&) { write(f, "0123456780"); }, false, true},
        {"another length", [&](const fs::path& f, auto&) { write(f, "01234567890"); }, false, false},
        {"no digest (an older cache, an interrupted store)", [](auto&, const fs::path& d) { fs::remove(d); }, false, false},
        {"digest of another key",
         [&](auto&, const fs::path& d) {
             // The replacement has the same seven characters' length, so the file stays
             // well-formed JSON and only the key it names is wrong.
             std::string text = kelvane_test::read_file(d);
             text.replace(text.find("file.nc"), 7, "fila.nc");
             write(d, text);
         },
         false, false},
        {"digest not JSON", [&](auto&, const fs::path& d) { write(d, "{"); }, false, false},
        {"digest of other bytes",
         [&](auto&, const fs::path& d) {
             std::string text = kelvane_test::read_file(d);
             // The searched text is 17 characters long, so the position is that of the first hex
             // digit. The digest begins with 8, which becomes 0; the other branch keeps the edit a
             // real change should the digest begin with 0.
             const auto at = text.find("\"bytes_sha256\": \"") + 17;
             text[at] = text[at] == '0' ? '1' : '0';
             write(d, text);
         },
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new cache for each case, so files moved aside by one case cannot be counted in the
        // next.
        TempDir cache;
        const fs::path path = *sat::object_cache_path(cache.path(), "noaa-goes19", key);
        const fs::path digest = sat::object_digest_path(path);
        ASSERT_TRUE(sat::download_object_to_path(agent(), settings, "noaa-goes19", path, object, true));
        // The digest file: its key, length and the SHA-256 of the bytes
        // (sha256sum of "0123456789").
        EXPECT_EQ(kelvane_test::read_file(digest),
                  "{\n  \"schema_version\": 1,\n  \"key\": \"ABI-L2-CMIPC/2025/032/07/file.nc\",\n  \"bytes_len\": 10,\n"
                  "  \"bytes_sha256\": \"84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882\"\n}");
        c.change(path, digest);
        server.script("{}");
        auto again = sat::download_object_to_path(agent(), settings, "noaa-goes19", path, object, true);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(again->cache_hit, c.hit);
        // A hit must cost no request and a miss exactly one. Either way the file must end up
        // holding the stored bytes.
        EXPECT_EQ(server.requests().size(), c.hit ? 0u : 1u);
        EXPECT_EQ(kelvane_test::read_file(path), stored);
        std::vector<std::string> aside;
        for (const auto& e : fs::directory_iterator(path.parent_path())) {
            const std::string name = e.path().filename().string();
            // The nine characters of ".corrupt-" are skipped and the name is cut at the next
            // hyphen, which removes the varying tail and leaves the reason. This works because the
            // reason is written with underscores; a hyphen in it would cut it short.
            if (name.find(".corrupt-") != std::string::npos) aside.push_back(name.substr(0, name.find('-', name.find(".corrupt-") + 9)));
        }
        std::sort(aside.begin(), aside.end());
        EXPECT_EQ(aside, c.set_aside ? (std::vector<std::string>{"file.nc.corrupt-satellite_digest_mismatch",
                                                                  "file.nc.sha256.json.corrupt-satellite_digest_mismatch"})
                                     : std::vector<std::string>{});
        // Fetched again, the copy is whole and the next use is a hit.
        server.script("{}");
        auto third = sat::download_object_to_path(agent(), settings, "noaa-goes19", path, object, true);
        ASSERT_TRUE(third);
        EXPECT_TRUE(third->cache_hit);
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST_F(StoreTest, ObjectBodiesStopAtTheCeiling) {
    const std::string key = "GLM-L2-LCFA/2025/032/07/big.nc";
    put(key, std::string(4096, 'g'));
    const fs::path path = work / "big.nc";
    settings.max_object_bytes = 1000;
    // A listed size above the ceiling is refused without a request.
    server.script("{}");
    // Passes the true size, 4096, against a ceiling of 1000. The listing alone is enough to refuse
    // it, so nothing may reach the server.
    auto listed_big = sat::download_object_to_path(agent(), settings, "noaa-goes19", path, {key, 4096, ""}, false);
    ASSERT_FALSE(listed_big);
    EXPECT_EQ(listed_big.error().message(),
              "object GLM-L2-LCFA/2025/032/07/big.nc of 4096 bytes is larger than the limit of 1000 bytes");
    EXPECT_TRUE(server.requests().empty());
    // A listing without a size cannot lift it: the body stops at the ceiling.
    auto unsized = sat::download_object_to_path(agent(), settings, "noaa-goes19", path, {key, 0, ""}, false);
    ASSERT_FALSE(unsized);
    EXPECT_NE(unsized.error().message().find("longer than the limit of 1000 bytes"), std::string::npos)
        << unsized.error().message();
    // The download was stopped part way, and no partial file may be left at the destination.
    EXPECT_FALSE(fs::exists(path));
    settings.max_object_bytes = 1ull << 30;
    auto ok = sat::download_object_to_path(agent(), settings, "noaa-goes19", path, {key, 0, ""}, false);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(fs::file_size(path), 4096u);  // listed size 0: no byte-count check
}

TEST_F(StoreTest, CertificatesAreVerified) {
    put("p/a.nc", "a");
    // Hides the fixture's CA bundle for this test. It works because agent() is called afterwards
    // and builds its agent anew; the loopback certificate is then not trusted.
    ScopedEnv no_ca("VORLANT_CA_BUNDLE", std::nullopt);
    server.script("{}");
    auto listed = sat::list_s3_objects(agent(), settings, "noaa-goes19", "p/");
    ASSERT_FALSE(listed);
    EXPECT_TRUE(server.requests().empty());  // the handshake failed before any request
}

TEST_F(StoreTest, HostileKeysNeverBecomePaths) {
    const fs::path cache = work / "cache";
    // Each key breaks one rule on components: a parent or current directory, an absolute path, an
    // empty component in the middle or at the end, a backslash, a control character, or no key at
    // all. The refusal covers the whole key; nothing is rewritten into an acceptable path.
    for (const char* key : {"../x", "/abs", "a//b", "a/./b", "a\\b", "a/../../x", "", "a/\x01", "a/"}) {
        auto path = sat::object_cache_path(cache, "noaa-goes19", key);
        EXPECT_FALSE(path) << key;
        if (!path) {
            EXPECT_NE(path.error().message().find("refusing object key"), std::string::npos);
        }
    }
    // Through the download routine with a listing that names such keys.
    server.script("{}");
    std::map<std::uint8_t, sat::S3Object> scan{{1, {"../../escape.nc", 3, ""}}, {2, {"/etc/x.nc", 3, ""}}};
    for (std::uint8_t channel : {1, 2}) {
        auto done = sat::download_scan_channel(agent(), settings, "noaa-goes19", cache, scan, channel, false);
        EXPECT_FALSE(done);
    }
    EXPECT_TRUE(server.requests().empty());
    // The scratch directory still holds no file at all, so the refused keys left nothing behind,
    // neither in the cache nor beside it.
    EXPECT_TRUE(files_under(work.path()).empty());
    // Nor does a bucket text choose a path or host.
    EXPECT_FALSE(sat::object_cache_path(cache, "../x", "a.nc"));
    EXPECT_FALSE(sat::object_cache_path(cache, "Bad.Bucket", "a.nc"));
}

TEST(ObjectStoreText, TagsEncodingPrefixesAndComponents) {
    struct Tag {
        const char* text;
        const char* tag;
        std::optional<std::string> want;
    };
    // The tag must match exactly, so a space inside it means no match, and so does a missing
    // closing tag. The first of several elements wins, and spaces around the text are kept.
    for (const Tag& t : {Tag{"<Key>a&amp;b</Key>", "Key", "a&b"}, Tag{"<Key >a</Key>", "Key", std::nullopt},
                         Tag{"<Key>&amp;lt;</Key>", "Key", "<"}, Tag{"<Key>x", "Key", std::nullopt},
                         Tag{"<Key> sp </Key><Key>2</Key>", "Key", " sp "},
                         Tag{"<K>&quot;&apos;&gt;</K>", "K", "\"'>"}}) {
        EXPECT_EQ(sat::extract_xml_tag(t.text, t.tag), t.want) << t.text;
    }
    EXPECT_EQ(sat::url_query_encode(""), "");
    // Encoding works on bytes, so one accented letter of two UTF-8 bytes becomes two escapes.
    EXPECT_EQ(sat::url_query_encode("\xc3\xa9"), "%C3%A9");
    EXPECT_EQ(sat::url_query_encode("ABI-L2-CMIPC/2024/123/07/"), "ABI-L2-CMIPC%2F2024%2F123%2F07%2F");

    // Four entries, two objects. The first has no key and the second an empty one, so both are
    // dropped. A size that is not wholly a number, 12a, is read as 0 while the object is kept; a
    // leading plus sign is accepted.
    const auto page = sat::parse_listing_page(
        "<Contents><Size>4</Size></Contents><Contents><Key></Key></Contents>"
        "<Contents><Key>k1</Key><Size>12a</Size></Contents><Contents><Key>k2</Key><Size>+7</Size>"
        "<LastModified>t</LastModified></Contents>");
    ASSERT_EQ(page.objects.size(), 2u);
    EXPECT_EQ(page.objects[0], (sat::S3Object{"k1", 0, ""}));
    EXPECT_EQ(page.objects[1], (sat::S3Object{"k2", 7, "t"}));
    EXPECT_TRUE(sat::parse_listing_page("no contents").objects.empty());

    using namespace std::chrono;
    // The last day of a leap year, so the day of the year is 366, and the minutes do not show in
    // the prefix. The digit after a mesoscale product's M is removed, since both sectors share one
    // directory; a bare M has no digit to lose.
    const sat::UtcTime t = sys_days(year{2024} / December / 31) + hours(23) + minutes(59);
    EXPECT_EQ(sat::goes_hour_prefix(" abi-l2-cmipm2 ", t), "abi-l2-cmipm/2024/366/23/");
    EXPECT_EQ(sat::goes_hour_prefix("ABI-L2-CMIPM1", sys_days(year{2025} / February / 1) + hours(7)),
              "ABI-L2-CMIPM/2025/032/07/");
    EXPECT_EQ(sat::goes_hour_prefix("M", t), "M/2024/366/23/");

    EXPECT_EQ(sat::sanitize_component("  GOES-19 / Pacific  SW "), "goes_19_pacific_sw");
    EXPECT_EQ(sat::sanitize_component("___"), "default");
    EXPECT_EQ(sat::sanitize_component(""), "default");
    // The split before "code" is needed: a hex escape takes every hex digit that follows, and c is
    // one. The non-ASCII bytes act as separators, and the one at the start is trimmed.
    EXPECT_EQ(sat::sanitize_component("\xc3\x9c" "n\xc3\xaf" "code"), "n_code");

    sat::StoreSettings s;
    // In a URL path the slashes stay as they are, unlike in the query encoding above, while the
    // space and the plus sign are escaped.
    EXPECT_EQ(sat::object_url(s, "noaa-goes19", "ABI-L2-CMIPC/2025/a b+c.nc"),
              "https://noaa-goes19.s3.amazonaws.com/ABI-L2-CMIPC/2025/a%20b%2Bc.nc");
}

TEST(ObjectStoreText, SatelliteTextsNameOnlyWellFormedBuckets) {
    const sat::StoreSettings s;
    struct Case {
        std::string text;
        std::optional<std::string> bucket;
    };
    // Short names are accepted for known satellites only, so goes20 fails. Longer texts beginning
    // with the archive's prefix are lowercased and lose their later hyphens, then must still be a
    // valid bucket name. The last case would be 9 + 60 = 69 characters, over the 63 that S3
    // allows.
    for (const Case& c : {Case{"GOES-19", "noaa-goes19"}, Case{"g19", "noaa-goes19"}, Case{" goes16 ", "noaa-goes16"},
                          Case{"noaa-goes18", "noaa-goes18"}, Case{"NOAA-GOES18", "noaa-goes18"},
                          Case{"noaagoes17", "noaa-goes17"}, Case{"noaa-goes19-test", "noaa-goes19test"},
                          Case{"goes20", std::nullopt}, Case{"noaa-goes19.example.org/x", std::nullopt},
                          Case{"noaa-goes/../..", std::nullopt}, Case{"", std::nullopt},
                          Case{"noaagoes" + std::string(60, '9'), std::nullopt}}) {
        auto bucket = sat::resolve_bucket(s, c.text);
        SCOPED_TRACE(c.text);
        if (c.bucket) {
            ASSERT_TRUE(bucket);
            EXPECT_EQ(*bucket, *c.bucket);
        } else {
            ASSERT_FALSE(bucket);
            EXPECT_EQ(bucket.error().message(), "unsupported GOES satellite: " + c.text);
        }
    }
}

TEST(ObjectStoreText, SettingsFallBackWhenTheyDoNotParse) {
    const auto s = sat::StoreSettings::from_environment(vorlant_base::MapEnvironment{
        {"VORLANT_GOES19_BUCKET", "my-goes19"},
        {"VORLANT_GOES18_BUCKET", "Bad/Bucket"},
        {"VORLANT_GOES_ENDPOINT", "https://{bucket}.store.test:8443/"},
        {"VORLANT_GOES_TIMEOUT_SECONDS", "0"},
        {"VORLANT_GOES_MAX_OBJECT_BYTES", "1000"},
        {"VORLANT_GOES_MAX_LISTING_PAGES", "x"}});
    ASSERT_TRUE(s) << s.error().message();
    // Index 3 belongs to GOES-19 and index 2 to GOES-18. The malformed GOES-18 name is dropped for
    // the default without an error, as are the zero timeout and the page count that is not a
    // number.
    EXPECT_EQ(s->buckets[3], "my-goes19");
    EXPECT_EQ(s->buckets[2], "noaa-goes18");
    EXPECT_EQ(s->endpoint("b-1"), "https://b-1.store.test:8443");
    EXPECT_EQ(s->timeout_seconds, 120u);
    EXPECT_EQ(s->max_object_bytes, 1000u);
    EXPECT_EQ(s->max_listing_pages, 200u);
    // An empty or blank endpoint counts as not set and gives the public default. Any other
    // unusable text is an error, as the next test checks.
    for (const char* unset : {"", "  "}) {
        const auto d = sat::StoreSettings::from_environment(vorlant_base::MapEnvironment{{"VORLANT_GOES_ENDPOINT", unset}});
        ASSERT_TRUE(d) << d.error().message();
        EXPECT_EQ(d->endpoint("noaa-goes18"), "https://noaa-goes18.s3.amazonaws.com");
    }
}

TEST(ObjectStoreText, AnEndpointThatCannotBeUsedIsRefusedByName) {
    // Each was passed over, and the request went to the public archive.
    const std::string form =
        " is not an endpoint template: it must be http://{bucket}.HOST[:PORT] or https://{bucket}.HOST[:PORT], "
        "{bucket} once in the host name, where each bucket's name goes (the default is "
        "https://{bucket}.s3.amazonaws.com)";
    // In turn: no placeholder in an address or a name, the placeholder in the path, another
    // scheme, the placeholder twice, a space in the host, and no scheme. The error must repeat the
    // value as it was given, so that the setting can be found.
    for (const char* bad : {"http://127.0.0.1:9000", "https://store.test", "https://store.test/{bucket}",
                            "ftp://{bucket}.x", "https://{bucket}.x/{bucket}", "https://{bucket} x", "{bucket}.x"}) {
        const auto s = sat::StoreSettings::from_environment(vorlant_base::MapEnvironment{{"VORLANT_GOES_ENDPOINT", bad}});
        ASSERT_FALSE(s) << bad;
        EXPECT_EQ(s.error().message(), "VORLANT_GOES_ENDPOINT \"" + std::string(bad) + "\"" + form);
    }
}

}  // namespace
