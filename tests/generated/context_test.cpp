/*
 * Checks the context that build_context makes from the embedded asset table, value by value, so a
 * changed setting shows up here. Further cases look at the default window icon's pixels and at
 * build_context_on_thread, which runs a given builder on a thread of its own. That helper answers
 * a variant: the context on success, or a message text when the builder throws or the thread
 * cannot start.
 */
#include "generated/context.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "generated/csp.h"

namespace zolvet::generated {
namespace {

TEST(AppContext, CarriesIdentityWindowPolicyAndPlugins) {
    AppContext c = build_context(embedded_assets());
    EXPECT_EQ(c.config.product_name, "Zolvet");
    EXPECT_EQ(c.config.version, "1.1.3");
    EXPECT_EQ(c.config.identifier, "com.zolvet.app");
    ASSERT_EQ(c.config.windows.size(), 1u);
    const WindowConfig& w = c.config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Zolvet");
    EXPECT_EQ(w.width, 1400);
    EXPECT_EQ(w.height, 900);
    EXPECT_EQ(w.min_width, 1000);
    EXPECT_EQ(w.min_height, 700);
    EXPECT_TRUE(w.center);
    EXPECT_FALSE(w.visible);
    EXPECT_FALSE(w.decorations);
    EXPECT_FALSE(w.native_file_drop);
    EXPECT_EQ(c.config.content_security_policy, content_security_policy());
    EXPECT_EQ(to_compact(c.config.plugins),
              R"({"deep-link":{"desktop":{"schemes":["zolvet"]},"mobile":[]},"fs":{"requireLiteralLeadingDot":true}})");
    EXPECT_EQ(c.package_info.description, "Zolvet desktop REST client");
    EXPECT_FALSE(c.app_icon.has_value());
    EXPECT_FALSE(c.tray_icon.has_value());
    EXPECT_EQ(c.permissions.allowed.size(), 142u);
    EXPECT_FALSE(c.permissions.app_manifest);
    EXPECT_EQ(c.permissions.command_scope(5), fs_command_scope(5));
    // A command without a scope of its own answers null.
    EXPECT_EQ(c.permissions.command_scope(6), nullptr);
    // Compares addresses: the context points at the one embedded table and holds no copy.
    EXPECT_EQ(c.assets, &embedded_assets());
}

TEST(AppContext, DefaultWindowIconIsA256SquareRgbaImageUsedInPlace) {
    IconImage icon = default_window_icon();
    EXPECT_EQ(icon.width, 256u);
    EXPECT_EQ(icon.height, 256u);
    // 256 * 256 pixels of four bytes each make 262144.
    EXPECT_EQ(icon.rgba.size(), 262144u);
    // A second call gives the same address, so the pixels are not copied per call.
    EXPECT_EQ(icon.rgba.data(), default_window_icon().rgba.data());
    EXPECT_EQ(icon.rgba[3], 0);                            // a corner is transparent
    // Row 128, column 128 is pixel 32896, so its alpha byte is at 32896 * 4 + 3 = 131587.
    EXPECT_EQ(icon.rgba[(128 * 256 + 128) * 4 + 3], 255);  // the middle is opaque
}

TEST(AppContext, IsBuiltOnAThreadWithAnEightMebibyteStack) {
    // Written by the builder on the other thread and read here only after the helper has returned
    // its result.
    std::size_t stack = 0;
    auto result = build_context_on_thread([&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        return build_context(embedded_assets());
    });
    ASSERT_TRUE(std::holds_alternative<AppContext>(result));
    EXPECT_GE(stack, 8u * 1024 * 1024);
    EXPECT_LT(stack, 9u * 1024 * 1024);
}

TEST(AppContext, FailuresAnswerTheStartUpTexts) {
    // The return type is spelled out because a lambda that only throws would deduce void.
    auto failed = build_context_on_thread([]() -> AppContext { throw std::runtime_error("out of memory"); });
    ASSERT_TRUE(std::holds_alternative<std::string>(failed));
    EXPECT_EQ(std::get<std::string>(failed),
              "the generated application context failed during its creation: out of memory");

    // A stack no machine can map: the thread cannot be created.
    auto no_thread = build_context_on_thread([] { return build_context(embedded_assets()); },
                                             std::size_t{1} << 60);
    ASSERT_TRUE(std::holds_alternative<std::string>(no_thread));
    // The text says 8MiB although this call asked for 2^60 bytes.
    EXPECT_EQ(std::get<std::string>(no_thread), "unable to create thread with 8MiB stack");
}

}  // namespace
}  // namespace zolvet::generated
