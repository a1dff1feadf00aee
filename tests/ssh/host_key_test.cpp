/*
 * Checks what is derived from a server's host key, the texts shown when a key is refused, and the
 * question put to the user about an unknown key. The prompt tests run host_key_prompt on worker
 * threads, where it blocks until an answer or a deadline. The test thread learns the request id
 * from the recorded event and answers with it. Events from all threads meet in one recorder, which
 * shows how many questions were asked and closed.
 */
#include "ssh/known_hosts/host_key.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/runtime.h"
#include "lib/app.h"
#include "ssh/known_hosts/prompt.h"

namespace zolvet::ssh {
namespace {

using Bytes = std::vector<unsigned char>;

// Builds the start of an SSH key blob: a four-byte big-endian length, then the name. The length is
// passed separately so that a case can claim more bytes than it supplies.
Bytes blob_with_name(std::string_view name, std::uint32_t length) {
    Bytes b{static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
            static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

TEST(HostKey, FingerprintIsUnpaddedSha256) {
    Bytes blob = blob_with_name("ssh-ed25519", 11);
    // Completes a full ed25519 blob: the length 32, then 32 key bytes, 51 bytes in all.
    for (unsigned char c : {0, 0, 0, 32}) blob.push_back(c);
    for (int i = 0; i < 32; ++i) blob.push_back(static_cast<unsigned char>(i));
    std::string fp = host_key_fingerprint(blob);
    EXPECT_EQ(fp, "SHA256:ZkAslGjFiUHdGf/WUL8rQvkib4PTvQatUV0OUQSncCA");
    // The prefix takes 7 characters, and a 32-byte digest takes 43 in base64 once its single "="
    // is dropped.
    EXPECT_EQ(fp.size(), 50u);
}

TEST(HostKey, TypeFromBlobOrFallback) {
    struct Case {
        Bytes blob;
        std::string type;
    };
    // A name is accepted from 1 to 64 bytes, so 64 passes and 65 falls back. A blob too short to
    // hold even the length, such as two bytes, also falls back instead of being read past its end.
    const Case cases[] = {
        {blob_with_name("ssh-ed25519", 11), "ssh-ed25519"},
        {blob_with_name("", 0), "fallback"},
        {blob_with_name(std::string(65, 'a'), 65), "fallback"},
        {blob_with_name(std::string(64, 'a'), 64), std::string(64, 'a')},
        {blob_with_name("ssh", 4), "fallback"},       // longer than the blob
        {blob_with_name("ssh rsa", 7), "fallback"},   // a blank
        {blob_with_name("ssh\x7f", 4), "fallback"},   // above 0x7E
        {Bytes{0, 0}, "fallback"},
    };
    for (const auto& c : cases) EXPECT_EQ(host_key_type(c.blob, "fallback"), c.type);
    EXPECT_EQ(libssh2_key_type_name(0), "unknown");
    EXPECT_EQ(libssh2_key_type_name(3), "ecdsa-sha2-nistp256");
    EXPECT_EQ(libssh2_key_type_name(6), "ssh-ed25519");
    // 7 lies just past the highest number checked here and must give the same name as 0.
    EXPECT_EQ(libssh2_key_type_name(7), "unknown");
}

TEST(HostKey, RefusalTexts) {
    KnownHost saved{"h", 22, "ssh-rsa", "SHA256:old", 1};
    EXPECT_EQ(host_key_error_text(KeyChanged{"h", 22, saved, "ssh-ed25519", "SHA256:new"}),
              "HOST_KEY_CHANGED: the host key of h:22 has changed (saved ssh-rsa SHA256:old, server now presents "
              "ssh-ed25519 SHA256:new). This can mean someone is intercepting the connection, or the server was "
              "reinstalled. Nothing was sent. If you are sure the change is expected, remove the saved key in "
              "Settings \u2192 Known hosts (Terminal or FTP) and connect again.");
    // An IPv6 host is joined to its port without brackets, hence "::1:2222".
    EXPECT_EQ(host_key_error_text(KeyUntrusted{"::1", 2222, "ssh-ed25519", "SHA256:x"}),
              "HOST_KEY_UNTRUSTED: the host key of ::1:2222 (ssh-ed25519 SHA256:x) has not been trusted on this "
              "device yet, and an agent may not accept it. Connect once yourself (open a terminal tab or the SFTP "
              "browser for this connection) to review and accept the key, then retry.");
    EXPECT_EQ(host_key_error_text(KeyRejected{"h", 22}),
              "HOST_KEY_REJECTED: the host key of h:22 was not accepted; the connection was cancelled before anything "
              "was sent.");
    // A failing store shares the HOST_KEY_REJECTED prefix with a declined key, so only the rest of
    // the text tells them apart.
    EXPECT_EQ(host_key_error_text(StoreUnavailable{"cannot read known_hosts.json: denied"}),
              "HOST_KEY_REJECTED: the known-hosts store is unavailable (cannot read known_hosts.json: denied); the "
              "connection was cancelled before anything was sent. Try again in a moment.");
}

// Prompts are emitted from worker threads while the test thread reads, so every access to the
// events takes the mutex.
struct Recorder final : Emitter {
    std::mutex mu;
    std::vector<std::pair<std::string, Json>> events;
    void emit(std::string_view name, const Json& payload) override {
        std::lock_guard<std::mutex> lock(mu);
        events.emplace_back(name, payload);
    }
    // Returns copies, so the caller can inspect them after the lock is released while other
    // threads go on emitting.
    std::vector<std::pair<std::string, Json>> named(std::string_view name) {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<std::pair<std::string, Json>> out;
        for (auto& e : events) {
            if (e.first == name) out.push_back(e);
        }
        return out;
    }
    // Polls for at least ten seconds (5000 rounds of 2 ms) and returns the newest prompt's id, or
    // 0 if none came. It must not hold the mutex itself, because named() locks it and std::mutex
    // is not recursive.
    std::uint64_t wait_prompt_id() {
        for (int i = 0; i < 5000; ++i) {
            auto prompts = named("ssh:host_key_prompt");
            if (!prompts.empty()) return prompts.back().second["requestId"].get<std::uint64_t>();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return 0;
    }
};

class HostKeyPrompt : public ::testing::Test {
protected:
    Runtime runtime;
    Recorder recorder;
    // Declared last because it is built from the two members above, and so it is also destroyed
    // before them.
    lib::App app{runtime, recorder, lib::AppPaths{}};
};

TEST_F(HostKeyPrompt, TwoWaitersShareOneQuestionAndOneAnswer) {
    // Both callers must ask about the same host, port and key to share a question.
    auto ask = [&] { return host_key_prompt(app, "share-host", 22, "ssh-ed25519", "SHA256:a", std::chrono::seconds(30)); };
    auto first = std::async(std::launch::async, ask);
    std::uint64_t id = recorder.wait_prompt_id();
    ASSERT_NE(id, 0u);
    auto second = std::async(std::launch::async, ask);
    // The second waiter joins; answering before it joined would leave it
    // asking anew, so wait until the registry holds it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(answer_host_key_prompt(id, true));
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    auto prompts = recorder.named("ssh:host_key_prompt");
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].second.dump(),
              R"({"requestId":)" + std::to_string(id) +
                  R"(,"host":"share-host","port":22,"keyType":"ssh-ed25519","fingerprint":"SHA256:a","timeoutSecs":90})");
    // An accepted question emits no closed event, unlike a declined or expired one.
    EXPECT_TRUE(recorder.named("ssh:host_key_prompt_closed").empty());
    EXPECT_FALSE(answer_host_key_prompt(id, true));  // answered once
}

TEST_F(HostKeyPrompt, DeadlineEndsTheQuestionForEveryWaiterAndALateAnswerFails) {
    auto first = std::async(std::launch::async, [&] {
        return host_key_prompt(app, "late-host", 22, "t", "f", std::chrono::milliseconds(300));
    });
    std::uint64_t id = recorder.wait_prompt_id();
    // Has to join within the first caller's 300 ms; after that it would open a question of its own
    // and wait 30 seconds.
    auto second = std::async(std::launch::async, [&] {
        return host_key_prompt(app, "late-host", 22, "t", "f", std::chrono::seconds(30));
    });
    EXPECT_FALSE(first.get());
    EXPECT_FALSE(second.get());  // released by the first deadline, long before its own
    EXPECT_FALSE(answer_host_key_prompt(id, true));
    auto closed = recorder.named("ssh:host_key_prompt_closed");
    // One closed event per waiter, both carrying the shared id.
    EXPECT_EQ(closed.size(), 2u);
    for (auto& e : closed) EXPECT_EQ(e.second.dump(), R"({"requestId":)" + std::to_string(id) + "}");
}

TEST_F(HostKeyPrompt, DeclineClosesAndNewQuestionsGetNewIds) {
    auto first = std::async(std::launch::async, [&] {
        return host_key_prompt(app, "decline-host", 22, "t", "f", std::chrono::seconds(30));
    });
    std::uint64_t id = recorder.wait_prompt_id();
    // The call returns true because the answer reached an open question; the refusal itself shows
    // in the waiter's false.
    EXPECT_TRUE(answer_host_key_prompt(id, false));
    EXPECT_FALSE(first.get());
    EXPECT_EQ(recorder.named("ssh:host_key_prompt_closed").size(), 1u);
    auto again = std::async(std::launch::async, [&] {
        // Nobody answers this one, so the short deadline ends it. The earlier refusal is not
        // remembered: the same key is asked about again, under a higher id.
        return host_key_prompt(app, "decline-host", 22, "t", "f", std::chrono::milliseconds(50));
    });
    EXPECT_FALSE(again.get());
    auto prompts = recorder.named("ssh:host_key_prompt");
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_GT(prompts[1].second["requestId"].get<std::uint64_t>(), id);
}

}  // namespace
}  // namespace zolvet::ssh
