/*
 * Checks label cleaning, id extraction and closing in the tunnel registry, and the emitter that
 * passes events on to listeners.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "core/listening_emitter.h"
#include "tunnel/registry.h"

namespace zolvet::tunnel {
namespace {

TEST(TunnelRegistry, CleanLabel) {
    // Control characters are removed, not replaced by blanks: those below 0x20, DEL, and U+0080 to
    // U+009F, which UTF-8 writes as two bytes such as C2 85. Other text stays.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"my\tapp\n", "myapp"},
        {std::string("a\0b", 3), "ab"},
        {"x\x7f" "y\xc2\x85z\xc2\x9f", "xyz"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {std::string(200, 'a'), std::string(120, 'a')},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(clean_label(in), out);
    // 120 scalar values, never a cut inside one.
    std::string wide;
    for (int i = 0; i < 130; ++i) wide += "\xc3\xa9";
    // 120 characters of two bytes each: the limit counts characters, not bytes.
    EXPECT_EQ(clean_label(wide).size(), 240u);
}

TEST(TunnelRegistry, JsonStringFieldId) {
    // The value must be a string in a top-level object. An empty string still counts as an id, but
    // 5 is not converted.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"id":"term-1","code":0})", "term-1"},
        {R"({"id":""})", ""},
        {R"({"id":5})", std::nullopt},
        {R"({"ids":"x"})", std::nullopt},
        {R"(["id"])", std::nullopt},
        {R"("id")", std::nullopt},
        {"{", std::nullopt},
    };
    for (const auto& [text, id] : cases) EXPECT_EQ(json_string_field_id(text), id) << text;
}

// These functions take no registry object, so the zeros hold only while no other test leaves a
// tunnel open.
TEST(TunnelRegistry, ClosingNothingCountsZero) {
    EXPECT_EQ(close_all_tunnels(), 0u);
    EXPECT_EQ(close_run_tunnels("r"), 0u);
    EXPECT_EQ(close_tunnel("t"), 0u);
    EXPECT_TRUE(registry_snapshot().empty());
}

// Keeps the names in order of delivery, so a listener can see what was already delivered when it
// ran.
class Recording final : public Emitter {
public:
    void emit(std::string_view name, const Json&) override { names.emplace_back(name); }
    std::vector<std::string> names;
};

TEST(ListeningEmitter, ListenersRunAfterDeliveryAndAThrowingOneIsContained) {
    Recording delivery;
    ListeningEmitter emitter(delivery);
    std::vector<std::string> order;
    emitter.listen("terminal-exit", [&](const Json&) {
        // A size of 1 here proves the event was delivered before this listener ran. The throw must
        // not keep the second listener from its turn.
        order.push_back("first saw " + std::to_string(delivery.names.size()));
        throw std::runtime_error("listener fault");
    });
    emitter.listen("terminal-exit", [&](const Json& payload) { order.push_back(payload["id"].get<std::string>()); });
    emitter.emit("terminal-exit", Json{{"id", "t1"}});
    // Nobody listens to this name: it is delivered, and order stays as it was.
    emitter.emit("terminal-output", Json{{"id", "t1"}});
    EXPECT_EQ(delivery.names, (std::vector<std::string>{"terminal-exit", "terminal-output"}));
    EXPECT_EQ(order, (std::vector<std::string>{"first saw 1", "t1"}));
}

}  // namespace
}  // namespace zolvet::tunnel
