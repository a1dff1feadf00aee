/*
 * These tests pin down how an agent program is looked up, checked and turned into a command line
 * with its environment. Most go through a fixture that builds a throwaway folder tree of fake
 * executables and hands it to the launcher as search path and home. The hand-over tests turn on
 * one piece of shared state, the endpoint slot: until a port and token registry are published
 * there, a launch reports server_off. After publishing, they check that a successful hand-over
 * registers a token and that a failed one leaves none behind. The remaining tests cover the name
 * and argument checks and the detection report.
 */
#include "terminal/launch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/bounded_read.h"
#include "support/test_support.h"
#include "terminal/detect.h"

namespace zolvet::terminal {
namespace {

namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of its statement, so the script is written and
// closed before its mode changes. The mode is replaced, leaving read, write and execute for the
// owner alone.
void make_executable(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, fs::perms::owner_all);
}

class AgentLaunch : public ::testing::Test {
protected:
    AgentLaunch() {
        make_executable(bin_ / "codex");
        make_executable(bin_ / "claude");
        make_executable(bin_ / "tool.ps1");
        make_executable(bin_ / "tool.CMD");
        make_executable(bin_ / "tool.bat");
        make_executable(home_ / ".bun/bin/bunny");
        // Only the last entry is absolute. The two relative ones are there so that a lookup
        // honouring them would be noticed.
        context_.search.path_env = ".:relative:" + bin_.string();
        context_.search.home = home_.string();
        context_.mcp = &slot_;
        // The folder is only named here, not created, so tests can first put something else at
        // that place. The lambda captures the fixture and must not outlive it.
        context_.mcp_attach_dir = [this] { return temp_.path() / "account" / "terminal" / "mcp"; };
    }
    // Tests that leave this out run with an unpublished slot. The registry is kept in the fixture
    // so that a test can count or look up tokens after a launch.
    void start_server(std::uint16_t port = 8762) {
        registry_ = std::make_shared<TerminalTokenRegistry>();
        slot_.publish(port, registry_);
    }
    std::string launch_error(LaunchSpec spec) {
        return test::error_of([&] { launch_agent_program(context_, spec, std::nullopt, "term-7"); });
    }

    // Declaration order matters: bin_ and home_ are computed from temp_, and context_ holds a
    // pointer to slot_, so it is declared after it and destroyed before it.
    test::TempDir temp_;
    fs::path bin_ = temp_.path() / "bin";
    fs::path home_ = temp_.path() / "home";
    McpEndpointSlot slot_;
    std::shared_ptr<TerminalTokenRegistry> registry_;
    LaunchContext context_;
};

TEST_F(AgentLaunch, ResolvesByPathThenUserFoldersThenAbsoluteNamesOnly) {
    auto found = resolve_program_path("codex", context_.search);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, (bin_ / "codex").string());
    EXPECT_EQ(found->via, "path");
    EXPECT_EQ(resolve_program_path("bunny", context_.search)->via, "extra-dir");
    EXPECT_EQ(resolve_program_path((bin_ / "claude").string(), context_.search)->via, "absolute");
    // A path names that file alone; nothing is searched for it.
    EXPECT_FALSE(resolve_program_path("./codex", context_.search));
    // No such file exists at this path, though bin_ holds a program with the same last component.
    // Falling back to a search by file name would wrongly find that one.
    EXPECT_FALSE(resolve_program_path((temp_.path() / "codex").string(), context_.search));
    // Relative PATH entries are never searched.
    fs::create_directories(temp_.path() / "relative");
    // The probe has to sit in the real working directory, because that is what the "." entry
    // refers to. It is removed below so that no run leaves it behind.
    make_executable(fs::current_path() / "zolvet-cwd-probe");
    EXPECT_FALSE(resolve_program_path("zolvet-cwd-probe", context_.search));
    fs::remove(fs::current_path() / "zolvet-cwd-probe");
    // The literals are split because a hex escape takes every hex digit that follows, so the d and
    // e of "dex" would be swallowed. The bytes C2 85 are the UTF-8 form of the control character
    // U+0085.
    for (const std::string& bad : {std::string(261, 'a'), std::string("  "),
                                   std::string("co\x01"
                                               "dex"),
                                   std::string("co\xC2\x85"
                                               "dex")}) {
        EXPECT_FALSE(resolve_program_path(bad, context_.search));
    }
}

TEST_F(AgentLaunch, RefusesWhatBreaksTheLimits) {
    std::vector<std::string> sixty_five(65, "a");
    // These 71 characters are within the accepted name length, so it is the hyphen that makes the
    // name invalid. The error repeats only the first 64 characters, here all N.
    std::string long_name = std::string(70, 'N') + "-";
    struct Case {
        const char* name;
        LaunchSpec spec;
        std::string error;
    };
    // Sizes are one past what is accepted: 65 entries, 8193 bytes. Strings holding a NUL need an
    // explicit length, or they would end at it. The token variable is refused in lower case too
    // and echoed as spelled, while the file type is reported in lower case: tool.CMD gives cmd.
    const Case cases[] = {
        {"missing program", {"nope", {}, {}, {}, {}}, "not_found:nope"},
        {"missing absolute", {"/nonexistent/codex", {}, {}, {}, {}}, "not_found:/nonexistent/codex"},
        {"65 arguments", {"codex", sixty_five, {}, {}, {}}, "too_many"},
        {"65 variables", {"codex", {}, std::vector<EnvPair>(65, EnvPair{"A", "b"}), {}, {}}, "too_many"},
        {"long argument", {"codex", {std::string(8193, 'x')}, {}, {}, {}}, "unsafe_arg"},
        {"NUL in argument", {"codex", {std::string("a\0b", 3)}, {}, {}, {}}, "unsafe_arg"},
        {"bad name", {"codex", {}, {{long_name, "v"}}, {}, {}}, "bad_env_name:" + long_name.substr(0, 64)},
        {"digit first", {"codex", {}, {{"1A", "v"}}, {}, {}}, "bad_env_name:1A"},
        {"token variable", {"codex", {}, {{"zolvet_mcp_token", "v"}}, {}, {}}, "reserved_env:zolvet_mcp_token"},
        {"long value", {"codex", {}, {{"V", std::string(8193, 'x')}}, {}, {}}, "bad_env_value:V"},
        {"NUL in value", {"codex", {}, {{"V", std::string("a\0", 2)}}, {}, {}}, "bad_env_value:V"},
        {"PowerShell script", {"tool.ps1", {}, {}, {}, {}}, "unsupported_ps1"},
        {"cmd file", {"tool.CMD", {}, {}, {}, {}}, "unsupported_type:cmd"},
        {"bat file", {"tool.bat", {}, {}, {}, {}}, "unsupported_type:bat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(launch_error(c.spec), c.error);
    }
}

TEST_F(AgentLaunch, AcceptsValuesAtTheLimits) {
    // Shell characters such as & and | pass unchanged for this program, and an empty variable
    // value is valid.
    LaunchSpec spec{
        "codex", {std::string(8192, 'a'), "a&b|c"}, {{"EMPTY", ""}, {"BIG", std::string(8192, 'v')}}, {}, {}};
    BuiltCommand built = launch_agent_program(context_, spec, std::nullopt, "term-1");
    EXPECT_EQ(built.command.program, (bin_ / "codex").string());
    EXPECT_EQ(built.command.args, spec.args);
    EXPECT_FALSE(built.mcp);
    using Env = std::vector<std::pair<std::string, std::string>>;
    // The comparison includes order: the three terminal variables come first, then the caller's in
    // the order given.
    EXPECT_EQ(built.command.env, (Env{{"TERM", "xterm-256color"},
                                      {"COLORTERM", "truecolor"},
                                      {"TERM_PROGRAM", "Zolvet"},
                                      {"EMPTY", ""},
                                      {"BIG", std::string(8192, 'v')}}));
    EXPECT_EQ(built.command.cwd, home_.string());
}

// A missing server does not fail the launch: the program still starts with its own arguments, only
// without a token.
TEST_F(AgentLaunch, WithoutServerTheHandOverIsServerOff) {
    for (const char* agent : {"codex", "claude"}) {
        BuiltCommand built = launch_agent_program(context_, {agent, {"x"}, {}, agent, {}}, std::nullopt, "term-1");
        EXPECT_EQ(built.mcp, "server_off");
        EXPECT_EQ(built.command.args, std::vector<std::string>{"x"});
        for (const auto& [name, value] : built.command.env) EXPECT_NE(name, "ZOLVET_MCP_TOKEN");
    }
    // Other spellings ask for nothing.
    EXPECT_FALSE(launch_agent_program(context_, {"codex", {}, {}, "Codex", {}}, std::nullopt, "term-1").mcp);
}

TEST_F(AgentLaunch, CodexGetsEndpointArgumentsAndTheTokenOnlyInItsEnvironment) {
    start_server();
    BuiltCommand built = launch_agent_program(context_, {"codex", {"--x"}, {}, "codex", {}}, std::nullopt, "term-3");
    EXPECT_EQ(built.mcp, "attached");
    EXPECT_EQ(built.command.args,
              (std::vector<std::string>{"--x", "-c", "mcp_servers.zolvet_app.url=http://127.0.0.1:8762/mcp", "-c",
                                        "mcp_servers.zolvet_app.bearer_token_env_var=ZOLVET_MCP_TOKEN"}));
    // The token is the last variable. The assertion stops the test here, so the lines below never
    // treat another variable's value as the token.
    ASSERT_EQ(built.command.env.back().first, "ZOLVET_MCP_TOKEN");
    const std::string& token = built.command.env.back().second;
    EXPECT_EQ(token.size(), 64u);
    // The registry is queried by the token's hash, and the answer is the terminal id passed to the
    // launch.
    EXPECT_EQ(registry_->terminal_of(hash_mcp_token(token)), "term-3");
}

TEST_F(AgentLaunch, ClaudeGetsAConfigurationFileNamingTheVariable) {
    start_server(8762);
    BuiltCommand built = launch_agent_program(context_, {"claude", {}, {}, "claude", {}}, std::nullopt, "term-4");
    fs::path file = temp_.path() / "account/terminal/mcp/claude-8762.json";
    EXPECT_EQ(built.mcp, "attached");
    EXPECT_EQ(built.command.args, (std::vector<std::string>{"--mcp-config", file.string()}));
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The ${ZOLVET_MCP_TOKEN} part is literal text, so the file holds the variable's name and not
    // the token itself.
    EXPECT_EQ(text.str(), R"({"mcpServers":{"zolvet_app":{"type":"http","url":"http://127.0.0.1:8762/mcp",)"
                          R"("headers":{"Authorization":"Bearer ${ZOLVET_MCP_TOKEN}"}}}})");
    EXPECT_EQ(registry_->size(), 1u);
}

// Opening a FIFO for writing blocks until a reader appears, and writing through a link would
// overwrite its target. Both are avoided only if the old entry is replaced instead of opened.
TEST_F(AgentLaunch, ClaudeConfigurationInPlaceOfAFifoOrALinkIsWrittenAfresh) {
    start_server(8762);
    const fs::path folder = temp_.path() / "account/terminal/mcp";
    const fs::path file = folder / "claude-8762.json";
    const fs::path elsewhere = temp_.path() / "elsewhere.json";
    std::ofstream(elsewhere) << "keep";
    fs::create_directories(folder);
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "fifo" : "link");
        // In the first round nothing is there, which remove accepts. In the second it clears the
        // file written by the first, since a link cannot be created over an existing name.
        fs::remove(file);
        if (fifo) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else {
            fs::create_symlink(elsewhere, file);
        }
        // Answers at once; the file is ours and regular, what the link named is untouched.
        BuiltCommand built = launch_agent_program(context_, {"claude", {}, {}, "claude", {}}, std::nullopt, "term-9");
        EXPECT_EQ(built.mcp, "attached");
        // symlink_status does not follow links. Plain status would also accept a link that leads
        // to a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(read_bounded_file(file, 4096).find(R"({"mcpServers":)"), 0u);
        EXPECT_EQ(read_bounded_file(elsewhere, 16), "keep");
    }
}

TEST_F(AgentLaunch, ClaudeWhoseFolderCannotBeMadeIsUnsafePathAndHoldsNoToken) {
    start_server();
    // A regular file named account blocks the creation of any folder beneath it.
    std::ofstream(temp_.path() / "account") << "a file where the folder belongs";
    BuiltCommand built = launch_agent_program(context_, {"claude", {}, {}, "claude", {}}, std::nullopt, "term-5");
    EXPECT_EQ(built.mcp, "unsafe_path");
    EXPECT_TRUE(built.command.args.empty());
    EXPECT_EQ(registry_->size(), 0u);
}

TEST_F(AgentLaunch, HandOverArgumentsCountTowardsTheLimitAndAFailureRevokesTheToken) {
    start_server();
    // Codex adds four arguments and claude two, so 61 + 4 and 63 + 2 both reach 65, one too many.
    // Further down, 60 + 4 = 64 is accepted.
    EXPECT_EQ(launch_error({"codex", std::vector<std::string>(61, "a"), {}, "codex", {}}), "too_many");
    EXPECT_EQ(launch_error({"claude", std::vector<std::string>(63, "a"), {}, "claude", {}}), "too_many");
    EXPECT_EQ(launch_error({"codex", {}, {{"ZOLVET_MCP_TOKEN", "mine"}}, "codex", {}}),
              "reserved_env:ZOLVET_MCP_TOKEN");
    // Checked before the successful launch below, so the count reflects the three failures alone.
    EXPECT_EQ(registry_->size(), 0u);
    auto built = launch_agent_program(context_, {"codex", std::vector<std::string>(60, "a"), {}, "codex", {}},
                                      std::nullopt, "term-8");
    EXPECT_EQ(built.command.args.size(), 64u);
}

TEST(EnvAndArgChecks, NamesAndInterpreterCharacters) {
    for (const char* ok : {"A", "_", "a1_B", "PATH"}) EXPECT_TRUE(is_valid_env_name(ok)) << ok;
    for (const std::string& bad :
         {std::string(), std::string("1A"), std::string("A-B"), std::string("Ä"), std::string(129, 'A')}) {
        EXPECT_FALSE(is_valid_env_name(bad)) << bad;
    }
    EXPECT_TRUE(is_valid_env_name(std::string(128, 'A')));
    EXPECT_TRUE(is_cmd_safe_arg("C:/Tools/x.exe --flag=1"));
    // Each string contains a character that cmd.exe treats specially, or a line break.
    for (const char* bad : {"a&b", "(x)", "a|b", "100%", "\"q\"", "a\nb", "x^y", "!v", "<in"}) {
        EXPECT_FALSE(is_cmd_safe_arg(bad)) << bad;
    }
}

TEST_F(AgentLaunch, DetectionReportsHowEachNameWasFoundAndFolders) {
    fs::create_directories(temp_.path() / "Tools");
    fs::create_directories(temp_.path() / "My.App");
    // The entries with trailing slashes check that a name is reported exactly as given. My.App
    // shows that the app suffix is matched regardless of case, and a path that does not exist gets
    // no problem entry.
    std::vector<std::string> names = {"codex",
                                      "bunny",
                                      "missing",
                                      (temp_.path() / "Tools").string() + "//",
                                      (temp_.path() / "My.App").string(),
                                      "/nonexistent/"};
    Json got = detect_programs(names, context_.search);
    Json expected = Json::array();
    expected.push_back({{"name", "codex"}, {"path", (bin_ / "codex").string()}, {"via", "path"}});
    expected.push_back({{"name", "bunny"}, {"path", (home_ / ".bun/bin/bunny").string()}, {"via", "extra-dir"}});
    expected.push_back({{"name", "missing"}, {"path", nullptr}, {"via", nullptr}});
    expected.push_back({{"name", names[3]}, {"path", nullptr}, {"via", nullptr}, {"problem", "folder"}});
    expected.push_back({{"name", names[4]}, {"path", nullptr}, {"via", nullptr}, {"problem", "app"}});
    expected.push_back({{"name", "/nonexistent/"}, {"path", nullptr}, {"via", nullptr}});
    EXPECT_EQ(got.dump(), expected.dump());
    // The report stops at 32 entries. Repeated names are not merged, otherwise 40 copies would
    // give a single entry.
    EXPECT_EQ(detect_programs(std::vector<std::string>(40, "codex"), context_.search).size(), 32u);
}

}  // namespace
}  // namespace zolvet::terminal
