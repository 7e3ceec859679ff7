// qmsync as a user drives it: `publish` a generated source tree, `serve`
// it on loopback, and run the client commands against that server as
// separate processes; one smoke run per command, and one table of failures.
// What the passes do is the engine, era and service suites' business. Last,
// the progress observer qmsync draws its progress line from.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sync/engine/curl_session.h"
#include "sync/engine/file_primitives.h"
#include "sync/support/json_text.h"
#include "sync/support/posix_file.h"
#include "tests/cli/process.h"
#include "tests/support/sample_data.h"
#include "tests/support/sync_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

#ifndef QMSYNC_BINARY
#error "QMSYNC_BINARY must name the built qmsync"
#endif

namespace quillmarsh::sync::testing {
namespace {

class QmsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_dirs(data_dir());
    write_file(token_path(), "token-1\n");
  }

  // Writes the source of `era` into a directory of its own and publishes it
  // as version 1; era 2 changes one file, drops one and adds one, and is not
  // served until set_era_state names it. A chunk size below the larger
  // file's size makes the client fetch it by ranges.
  void publish(std::int64_t era) {
    std::map<std::string, std::string> files = {{"docs/readme.txt", "What this era holds.\n"}, {"docs/empty.txt", ""}};
    files["features/equities/prices.bin"] = pseudo_random_bytes(30000 + 10000 * era, era);
    files[era == 1 ? "features/futures/rolls.bin" : "features/futures/curves.bin"] = pseudo_random_bytes(3000, era);
    files["features/equities/vocabulary.json"] = vocabulary_text(era, "equities");
    files["features/futures/vocabulary.json"] = vocabulary_text(era, "futures");
    for (const auto& [path, bytes] : files) {
      make_dirs(dir_name(source_dir(era) + "/" + path));
      write_file(source_dir(era) + "/" + path, bytes);
    }
    const ProcessResult r = qmsync({"publish", "--source", source_dir(era), "--out", root_dir(), "--era",
                                    std::to_string(era), "--version", "1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  std::string source_dir(std::int64_t era = 1) const { return tmp_ / ("source" + std::to_string(era)); }
  std::string root_dir() const { return tmp_ / "root"; }
  std::string data_dir() const { return tmp_ / "work/data"; }
  std::string token_path() const { return tmp_ / "token"; }

  ProcessResult qmsync(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), QMSYNC_BINARY);
    return run_process(args, tmp_ / "run", env);
  }
  // Client options for the running server; with `binary`, a whole command line.
  std::vector<std::string> client(std::vector<std::string> args, bool binary = false) {
    args.insert(args.end(), {"--data-dir", data_dir(), "--server", api_url_, "--ca-file", ca_file_, "--token-file",
                             token_path()});
    if (binary) args.insert(args.begin(), QMSYNC_BINARY);
    return args;
  }

  // Replaces the server's current.json: what /era/current answers.
  void set_era_state(const std::string& state_json) { write_file(root_dir() + "/current.json", state_json); }

  void start_server(const std::vector<std::string>& serve_options = {}) {
    publish(1);
    std::vector<std::string> argv = {QMSYNC_BINARY, "serve", "--root", root_dir(), "--token-file", token_path(), "--json"};
    argv.insert(argv.end(), serve_options.begin(), serve_options.end());
    server_ = std::make_unique<Child>(argv, tmp_ / "serve.out", tmp_ / "serve.err");
    const std::optional<std::string> line = server_->read_line_for(kProcessTimeoutS);
    ASSERT_TRUE(line) << read_file(tmp_ / "serve.err");
    const Json started = parse_json_text(*line);
    api_url_ = started["api_url"].get<std::string>();
    files_url_ = started["files_url"].get<std::string>();
    ca_file_ = started["ca_file"].get<std::string>();
  }

  TempDir tmp_;
  std::unique_ptr<Child> server_;
  std::string api_url_;
  std::string files_url_;
  std::string ca_file_;
};

// Ctrl-C in the middle of a download says what stays and ends with 130; that
// the next run converges after any kill is the crash trials' business.
TEST_F(QmsyncTest, AnInterruptedSyncSaysWhatItKept) {
  start_server({"--rate-limit", "8"});
  Child sync(client({"sync"}, true), tmp_ / "interrupted.out", tmp_ / "interrupted.err");
  ASSERT_TRUE(wait_until([&] {
    return !find_entries(data_dir(), [](std::string_view name) { return name.ends_with(".tmp"); }).empty();
  })) << read_file(tmp_ / "interrupted.err");
  EXPECT_EQ(sync.stop_with(SIGINT), 130);
  const std::string err = read_file(tmp_ / "interrupted.err");
  EXPECT_NE(err.find("kept, verified; the next sync fetches only what is still missing."), std::string::npos) << err;
}

// The commands that move data, one run each; what a pass does is the engine
// suites' business, what qmsync prints of it is this one's. Then, against the
// same server, nothing that failed or was never promised reads as success:
// each case exits with its failure's code and says what to do, on stderr and,
// under --json, on stdout.
TEST_F(QmsyncTest, EachCommandPrintsWhatItDidAndEachFailureExitsWithItsCodeAndSaysWhatToDo) {
  // Faults on paths no pass asks for: the raw requests below see them.
  start_server({"--fault", "/era_1/faulty/*:status=418", "--fault", "/era_1/faulty/deeper/*:status=410", "--fault",
                "/era_1/faulty/exact:status=409,times=1"});
  // A dry run counts what the sync below fetches, and writes nothing.
  const Json dry = parse_json_text(qmsync(client({"sync", "--dry-run", "--json"})).out);
  EXPECT_EQ(dry["bytes"], 40000 + 3000 + 21);
  EXPECT_TRUE(find_entries(data_dir(), [](std::string_view) { return true; }).empty());
  const ProcessResult first = qmsync(client({"sync", "--json"}), {"QUILLMARSH_SYNC_HTTP_CHUNK_BYTES=8192"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // Every field of the result, in order, the Python suite compares with the binding's record.
  EXPECT_EQ(parse_json_text(first.out)["bytes_downloaded"], 40000 + 3000 + 21);

  // needs_sync itself is the service suite's; these, its answer as printed.
  EXPECT_EQ(qmsync(client({"needs-sync"})).out, "false\n");
  EXPECT_EQ(parse_json_text(qmsync(client({"status", "--json"})).out)["needs_sync"], false);

  // Verify names the damage, as text and as JSON; repair mends it.
  write_file(data_dir() + "/features/equities/prices.bin", "cut short");
  ASSERT_TRUE(remove_file(data_dir() + "/docs/readme.txt"));
  const ProcessResult text = qmsync({"verify", "--data-dir", data_dir()});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_NE(text.out.find("corrupted  features/equities/prices.bin"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("missing    docs/readme.txt"), std::string::npos) << text.out;
  const ProcessResult json = qmsync({"--json", "verify", "--data-dir", data_dir()});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_EQ(parse_json_text(json.out), (Json{{"valid", false},
                                            {"corrupted_files", Json::array({"features/equities/prices.bin"})},
                                            {"missing_files", Json::array({"docs/readme.txt"})}}));
  const ProcessResult repair = qmsync(client({"repair", "features/equities/prices.bin", "docs/readme.txt", "--json"}));
  ASSERT_EQ(repair.exit_code, 0) << repair.err;
  EXPECT_EQ(parse_json_text(repair.out)["bytes_downloaded"], 40000 + 21);
  EXPECT_EQ(qmsync({"verify", "--data-dir", data_dir()}).exit_code, 0);

  // What the server answers, as raw HTTP: the object store answers without a
  // token, single ranges and nothing outside the era (the other forms of a
  // range come from the parser the test server shares, and its own suite
  // goes through them); the API wants the token of the moment, read afresh
  // from the token file, and never an empty one.
  set_extra_ca_file(ca_file_);
  const auto get = [](const std::string& url, std::optional<std::string> token, std::string range = "") {
    HttpRequest request{url, {}};
    if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
    if (!range.empty()) request.headers.emplace_back("Range", range);
    return open_http_request(request, 10);
  };
  const std::string readme = files_url_ + "/era_1/docs/readme.txt";
  EXPECT_EQ(get(readme, std::nullopt).body, "What this era holds.\n");
  const OpenedResponse span = get(readme, std::nullopt, "bytes=2-5");
  EXPECT_EQ(span.status, 206);
  EXPECT_EQ(span.body, "at t");
  EXPECT_EQ(span.headers.at("Content-Range"), "bytes 2-5/21");
  const OpenedResponse beyond = get(readme, std::nullopt, "bytes=21-");
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers.at("Content-Range"), "bytes */21");
  // Decoded by the server into "../..", which must not climb out of the era.
  EXPECT_EQ(get(files_url_ + "/era_1/%2e%2e/%2e%2e/current.json", std::nullopt).status, 404);
  EXPECT_EQ(get(files_url_ + "/era_2/docs/readme.txt", std::nullopt).status, 404);
  // The longest prefix wins, an exact path before any, and a fault spent
  // leaves the path to the next that covers it.
  for (const auto& [path, status] : std::vector<std::pair<std::string, int>>{
           {"any", 418}, {"deeper/x", 410}, {"exact", 409}, {"exact", 418}}) {
    EXPECT_EQ(get(files_url_ + "/era_1/faulty/" + path, std::nullopt).status, status) << path;
  }
  const auto api_status = [&](std::optional<std::string> token) {
    return get(api_url_ + "/data/manifest/version", token).status;
  };
  EXPECT_EQ(api_status(std::nullopt), 401);
  std::string previous = "token-1";
  for (const std::string token : {"rotated", "", "token-1"}) {
    write_file(token_path(), token);
    EXPECT_EQ(api_status(token), token.empty() ? 401 : 200) << token;
    EXPECT_EQ(api_status(std::exchange(previous, token)), 401) << token;
  }
  set_extra_ca_file(std::nullopt);

  const std::string never_synced = tmp_ / "never-synced";
  make_dirs(never_synced);
  write_file(tmp_ / "old-token", "token-0");
  write_file(source_dir() + "/docs/server.key", "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n");
  const std::string other_era = tmp_ / "other-era/features/futures";
  make_dirs(other_era);
  write_file(other_era + "/vocabulary.json", vocabulary_text(2, "futures"));
  // A manifest path that climbs out of the data directory: the path gate's
  // own suite checks that nothing lands outside; here, its exit code.
  const std::string hostile = tmp_ / "hostile";
  make_dirs(hostile);
  write_file(hostile + "/manifest.json", R"({"era_id": 1, "files": {"../escape.txt": {"size_bytes": 5}}})");
  // The client options with one changed, or left out when `value` is empty.
  const auto with = [&](const std::vector<std::string>& args, const std::string& option, const std::string& value) {
    std::vector<std::string> out = client(args);
    const auto at = std::find(out.begin(), out.end(), option);
    if (value.empty()) out.erase(at, at + 2);
    else at[1] = value;
    return out;
  };
  // The transition gate refuses before it fetches anything of the era.
  set_era_state(R"({"era": {"era_id": 2, "min_library_version": "999.0"}, "state": "active"})");
  const std::string refused = "the server refused the token: check --token";
  const std::string unreachable = "https://127.0.0.1:1";
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string says;
  } cases[] = {
      {with({"sync"}, "--token-file", tmp_ / "old-token"), 8,
       "error: AuthError: Authentication failed: HTTP 401 -- " + refused + " or --token-file"},
      {with({"needs-sync"}, "--token-file", tmp_ / "old-token"), 8, refused},
      {with({"status"}, "--token-file", ""), 8, "no token was given: pass --token"},
      {with({"needs-sync"}, "--server", unreachable), 9, "nothing answers at --server"},
      {with({"status"}, "--ca-file", ""), 9, "not trusted here: pass --ca-file"},
      {with({"sync"}, "--server", "http://example.com:8443"), 2,
       "unencrypted to another machine: use https://example.com:8443"},
      {with({"sync"}, "--server", "127.0.0.1:8443"), 2, "has no scheme: use https://127.0.0.1:8443"},
      {client({"transition", "-1"}), 2, "era -1 cannot exist"},
      {client({"transition", "3"}), 5, "error: EraError: Active era_id=2 does not match requested transition era_id=3"},
      {client({"transition", "2"}), 11, "error: LibraryUpdateRequired: quillmarsh >= 999.0 required for era 2."},
      {{"cleanup", "--all", "--data-dir", data_dir()}, 2, "pass --yes to confirm, or --dry-run to see what would go"},
      {with({"verify"}, "--data-dir", never_synced), 1, "Not verified: "},
      {{"verify", "--data-dir", hostile}, 6, "error: ManifestError: Manifest file path contains unsafe segments"},
      {with({"repair", "docs/readme.txt"}, "--data-dir", never_synced), 2, "run `qmsync sync` first"},
      {client({"repair", "./docs/readme.txt"}), 2, "'./docs/readme.txt' (did you mean 'docs/readme.txt'?)"},
      {client({"repair", data_dir() + "/docs/readme.txt"}), 2, "(did you mean 'docs/readme.txt'?)"},
      {client({"repair", "docs/readme.txt", "../etc/passwd"}), 2, "so not repaired: '../etc/passwd';"},
      {{"sync", "--server", unreachable}, 2, "needs --data-dir"},
      {{"verify", "--data-dir", tmp_ / "nowhere"}, 2, "does not exist"},
      {{"synchronise", "--data-dir", data_dir()}, 2, "unknown command 'synchronise'"},
      {{"sync", "--data-dir", data_dir(), "--server", unreachable, "--token-file", tmp_ / "no-token"}, 2,
       "cannot read token file"},
      {{"serve", "--root", tmp_ / "nowhere", "--token-file", token_path()}, 2, "server root is not a directory"},
      {{"serve", "--root", source_dir(), "--token-file", token_path()}, 2, "holds no published era"},
      {{"serve", "--root", root_dir(), "--token-file", token_path(), "--api-port",
        api_url_.substr(api_url_.rfind(':') + 1)},
       2, "for the API server: the port is in use"},
      {{"publish", "--source", source_dir(), "--out", tmp_ / "root2", "--era", "1", "--version", "1.0"}, 2,
       "--version: takes a whole number such as 3, not '1.0'"},
      {{"publish", "--source", source_dir(), "--out", tmp_ / "root2", "--era", "1", "--version", "1"}, 2,
       "cannot publish 'docs/server.key': it holds a private key"},
      // The client's own validator checks the vocabularies before anything is written.
      {{"publish", "--source", tmp_ / "other-era", "--out", tmp_ / "root2", "--era", "1", "--version", "1"}, 5,
       "error: EraError: vocabulary.json era_id=2 does not match manifest era_id=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> args = c.args;
    if (c.exit_code != 1) args.push_back("--json");  // a finding is no failure, and has no error object
    const ProcessResult r = qmsync(args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    if (c.exit_code == 1) continue;
    // Stdout holds the failure alone, nothing half-done, in the very words
    // of the stderr line.
    const Json error = parse_json_text(r.out)["error"];
    EXPECT_EQ(error["exit_code"], c.exit_code);
    std::string line = "error: " + error["type"].get<std::string>() + ": " + error["message"].get<std::string>();
    if (error.contains("next_step")) line += " -- " + error["next_step"].get<std::string>();
    EXPECT_EQ(r.last_err_line(), line);
  }
  EXPECT_FALSE(path_exists(tmp_ / "root2"));
  EXPECT_FALSE(path_exists(source_dir() + "/tls"));  // no key of the server's in a source tree
}

// Era 2 published and served: the sync and status that point to the move,
// the move itself, and the cleanup after it.
TEST_F(QmsyncTest, TransitionMovesToTheServedEraAndCleanupFreesTheOldOne) {
  start_server();
  ASSERT_EQ(qmsync(client({"sync"})).exit_code, 0);
  publish(2);
  // Published is not served: the server still names era 1.
  EXPECT_EQ(qmsync(client({"transition", "2"})).exit_code, 5);
  set_era_state(R"({"era": {"era_id": 2, "min_library_version": "0.0.1"}, "state": "active"})");
  const ProcessResult behind = qmsync(client({"sync"}));
  EXPECT_EQ(behind.exit_code, 5);
  EXPECT_NE(behind.last_err_line().find("run `qmsync transition 2`"), std::string::npos) << behind.err;
  EXPECT_NE(qmsync(client({"status"})).out.find("run `qmsync transition 2`"), std::string::npos);
  const ProcessResult moved = qmsync(client({"transition", "2", "--json"}));
  ASSERT_EQ(moved.exit_code, 0) << moved.err;
  // A person's transition asks nothing of host modules it does not have.
  EXPECT_EQ(moved.err, "");
  EXPECT_EQ(parse_json_text(moved.out)["era_id"], 2);

  // What a cleanup spares is the cleanup suite's business; here, that a dry
  // run counts what the real one frees, and frees nothing.
  const ProcessResult dry = qmsync({"cleanup", "--all", "--dry-run", "--data-dir", data_dir(), "--json"});
  EXPECT_TRUE(path_exists(data_dir() + "/features"));
  const ProcessResult all = qmsync({"cleanup", "--all", "--yes", "--data-dir", data_dir(), "--json"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(parse_json_text(all.out)["bytes_freed"], parse_json_text(dry.out)["bytes"]) << dry.out;
  EXPECT_FALSE(path_exists(data_dir() + "/features"));
}

TEST_F(QmsyncTest, WatchFollowsAnEraChangeAndStopsCleanlyOnSigterm) {
  start_server();
  ASSERT_EQ(qmsync(client({"sync"})).exit_code, 0);
  Child watch(client({"watch", "--poll-interval", "1", "--json"}, true), tmp_ / "watch.out", tmp_ / "watch.err");
  // Waits until event lines of each (kind, text in its message) have come,
  // in any order: the era monitor's lines and the main loop's race.
  const auto wait_for = [&](std::vector<std::pair<std::string, std::string>> wanted) {
    while (!wanted.empty()) {
      const std::optional<std::string> line = watch.read_line_for(20.0);
      if (!line) return false;
      const Json event = parse_json_text(*line);
      std::erase_if(wanted, [&](const auto& w) {
        return event["event"] == w.first && event["message"].get<std::string>().find(w.second) != std::string::npos;
      });
    }
    return true;
  };
  ASSERT_TRUE(wait_for({{"start", "era 1, version 1"}})) << read_file(tmp_ / "watch.err");
  publish(2);
  set_era_state(R"({"era_id": 2, "state": "active"})");
  ASSERT_TRUE(wait_for({{"era_changed", "from era 1 to era 2"}, {"manifest", "era 2, version 1"}}))
      << read_file(tmp_ / "watch.err");

  // Stopped, it has let go of the directory; what a transition leaves
  // behind is the transition suite's business.
  EXPECT_EQ(watch.stop_with(SIGTERM), 0) << read_file(tmp_ / "watch.err");
  EXPECT_EQ(read_file(data_dir() + "/.consumer_count"), "0");
}

// The optional progress observer through which qmsync shows a download,
// on the manager itself.
class ProgressObserverTest : public SyncFixture {};

TEST_F(ProgressObserverTest, ToldOfEachFileASyncOrARepairBrings) {
  Json files = Json::object();
  files["features/u/a.bin"] = store_file("features/u/a.bin", std::string(10, 'a'), "feature");
  files["features/u/b.bin"] = store_file("features/u/b.bin", std::string(200, 'b'), "feature");
  files["docs/c.txt"] = store_file("docs/c.txt", std::string(3000, 'c'));
  publish(with_artefacts(manifest(1, 1, files)));
  const struct {
    const char* name;
    bool one_by_one;
  } cases[] = {{"a parallel batch", false}, {"one by one", true}};
  std::shared_ptr<SyncManager> manager;
  TempDir dirs[std::size(cases)];
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    if (c.one_by_one) env_.set("QUILLMARSH_SYNC_MAX_CONCURRENCY", "1");
    manager = SyncManager::create(dirs[i].path(), api_.base_url(), [] { return std::string("t"); });
    std::vector<DownloadProgress> calls;
    const auto caller = std::this_thread::get_id();
    bool on_caller = true;
    manager->set_progress_observer([&](const DownloadProgress& p) {
      on_caller = on_caller && std::this_thread::get_id() == caller;
      calls.push_back(p);
    });
    EXPECT_EQ(manager->sync().bytes_downloaded, 3210);
    EXPECT_TRUE(manager->verify().valid);
    // One call at the start and one per completed file; on a slow run, more
    // between them as bytes arrive. Neither count goes back.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_TRUE(on_caller);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].files_selected, 3);
      EXPECT_EQ(calls[i].bytes_selected, 3210);
      if (i == 0) continue;
      EXPECT_GE(calls[i].bytes_done, calls[i - 1].bytes_done);
      const std::int64_t step = calls[i].files_done - calls[i - 1].files_done;
      EXPECT_TRUE(step == 0 || step == 1) << i;
    }
    EXPECT_EQ(calls.front().files_done, 0);
    EXPECT_EQ(calls.front().bytes_done, 0);
    EXPECT_EQ(calls.back().files_done, 3);
    EXPECT_EQ(calls.back().bytes_done, 3210);
  }

  std::vector<DownloadProgress> calls;
  manager->set_progress_observer([&](const DownloadProgress& p) { calls.push_back(p); });
  // A path the manifest does not list is passed over and not counted.
  manager->repair({"docs/c.txt", "not/listed.bin", "features/u/a.bin"});
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.back().files_done, 2);
  EXPECT_EQ(calls.back().files_selected, 2);
  EXPECT_EQ(calls.back().bytes_done, 3010);
  EXPECT_EQ(calls.back().bytes_selected, 3010);
}

}  // namespace
}  // namespace quillmarsh::sync::testing
