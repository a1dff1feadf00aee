// Worst-case mock bodies: datasets of a few KB that describe billions of
// values, answered within the generation budget. Prints the best of five
// rounds, the body size and the values written.
//
//   - eight schemas, each with ten references to the next, the last with ten
//     integers (10^8 values described);
//   - two nested arrays of 1,000 elements of a 5,000-byte text (5 GB described).
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "mock/schema/generator.h"

namespace {

using namespace zolvet::schema_mock;

SchemasDataset fan_out() {
    SchemasDataset dataset;
    for (int depth = 0; depth < 8; ++depth) {
        SchemaItem item{fmt::format("s{}", depth), std::nullopt, {}};
        for (int i = 0; i < 10; ++i) {
            SchemaNode node;
            node.name = fmt::format("m{}", i);
            if (depth < 7) {
                node.type = "ref";
                node.ref_schema_id = fmt::format("s{}", depth + 1);
            } else {
                node.type = "integer";
            }
            item.nodes.push_back(std::move(node));
        }
        dataset.items.push_back(std::move(item));
    }
    return dataset;
}

SchemasDataset wide_strings() {
    SchemaNode text;
    text.value = std::string(5000, 'x');
    SchemaNode inner;
    inner.type = "array";
    inner.min_items = 1000;
    inner.children = {text};
    SchemaNode outer;
    outer.name = "rows";
    outer.type = "array";
    outer.min_items = 1000;
    outer.children = {inner};
    return SchemasDataset{{SchemaItem{"s0", std::nullopt, {outer}}}};
}

std::size_t count_values(std::string_view body) {
    // Every value but the root ends at a "," or at the bracket that closes its container.
    std::size_t values = 1;
    bool in_text = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (in_text) {
            if (c == '\\') ++i;
            else if (c == '"') in_text = false;
        } else if (c == '"') {
            in_text = true;
        } else if (c == ',') {
            ++values;
        } else if ((c == '}' || c == ']') && i > 0 && body[i - 1] != '{' && body[i - 1] != '[') {
            ++values;
        }
    }
    return values;
}

}  // namespace

int main() {
    using Clock = std::chrono::steady_clock;
    const std::pair<const char*, SchemasDataset> cases[] = {{"reference fan-out", fan_out()},
                                                            {"nested wide strings", wide_strings()}};
    for (const auto& [name, dataset] : cases) {
        double best = 1e18;
        std::string body;
        for (int round = 0; round < 5; ++round) {
            auto t0 = Clock::now();
            body = schema_mock_body("s0", dataset);
            best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::printf("%-20s %8.2f ms  %10zu bytes  ~%zu values\n", name, best, body.size(), count_values(body));
    }
    return 0;
}
