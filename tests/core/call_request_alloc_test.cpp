// What reading a call asks of the allocator: a call's long string
// arguments are given memory in proportion to the line, however many there
// are. Counts every byte requested through the global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "core/call_request.h"
#include "core/json.h"

namespace {
std::atomic<std::size_t> g_requested{0};
}

void* operator new(std::size_t size) {
    g_requested.fetch_add(size, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zolvet {
namespace {

// A long string's room may reach the line's last quote: were each one given
// that, hundreds of them would ask for (and make present, and wipe) the
// square of the line.
TEST(CallRequestMemory, ManyLongStringsAskForMemoryInProportionToTheLine) {
    struct Case {
        std::size_t count;
        std::size_t size;
    };
    for (const Case& c : {Case{400, 70 << 10}, Case{40, 700 << 10}, Case{3, 9 << 20}}) {
        SCOPED_TRACE(c.count);
        std::string line = R"({"id":1,"cmd":"c","args":{)";
        for (std::size_t k = 0; k < c.count; ++k) {
            line += (k ? ",\"p" : "\"p") + std::to_string(k) + "\":\"" + std::string(c.size, static_cast<char>('A' + k % 26)) +
                    "\\n\"";
        }
        line += R"(},"window":"main"})";
        const std::size_t before = g_requested.load();
        std::optional<CallRequest> call = read_call_request(line);
        const std::size_t requested = g_requested.load() - before;
        ASSERT_TRUE(call.has_value());
        ASSERT_FALSE(call->fault.has_value()) << *call->fault;
        ASSERT_EQ(call->args.size(), c.count);
        for (std::size_t k = 0; k < c.count; ++k) {
            const std::string& value = call->args["p" + std::to_string(k)].get_ref<const std::string&>();
            ASSERT_EQ(value, std::string(c.size, static_cast<char>('A' + k % 26)) + "\n") << k;
        }
        EXPECT_LE(requested, 4 * line.size()) << "bytes requested for a line of " << line.size();
    }
}

// The strict reader's own pass over long strings: their values and the
// text around them are given memory once, whatever their number.
TEST(JsonReaderMemory, ManyLongStringsAskForTheTextOnce) {
    for (const std::size_t count : {2, 8, 40}) {
        SCOPED_TRACE(count);
        const std::size_t size = (16u << 20) / count;
        std::string text = "[";
        for (std::size_t k = 0; k < count; ++k) {
            text += (k ? ",{\"k\":\"" : "{\"k\":\"") + std::string(size, static_cast<char>('A' + k % 26)) + "\"}";
        }
        text += "]";
        const std::size_t before = g_requested.load();
        const Json value = parse_strict(text);
        const std::size_t requested = g_requested.load() - before;
        ASSERT_EQ(value.size(), count);
        EXPECT_EQ(value[count - 1]["k"].get_ref<const std::string&>().size(), size);
        EXPECT_LE(requested, text.size() + text.size() / 8) << "bytes requested for a text of " << text.size();
    }
}

}  // namespace
}  // namespace zolvet
