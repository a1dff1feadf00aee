/*
 * Pins the fixed texts for libssh2 session codes and SFTP status codes, including the fallback for
 * codes without one.
 */
#include "ssh/session/ssh_session.h"

#include <gtest/gtest.h>

namespace zolvet::ssh {
namespace {

TEST(SshErrors, FixedTexts) {
    struct Case {
        int rc;
        std::string_view text;
    };
    for (const Case& c : {Case{-2, "banner recv failure"}, Case{-9, "timed out"}, Case{-18, "authentication failed"},
                          Case{-31, "sftp protocol error"}, Case{-37, "operation would block"},
                          Case{-51, "algorithm unsupported"}, Case{-1, "unknown error"}, Case{-52, "unknown error"}}) {
        SCOPED_TRACE(c.rc);
        EXPECT_EQ(session_error_message(c.rc), c.text);
        // With a null session the text comes from the code alone, so -9 gives "[Session(-9)] timed
        // out".
        EXPECT_EQ(session_error_text(nullptr, c.rc), "[Session(" + std::to_string(c.rc) + ")] " + std::string(c.text));
    }
    EXPECT_EQ(sftp_status_message(1), "end of file");
    EXPECT_EQ(sftp_status_message(3), "permission denied");
    EXPECT_EQ(sftp_status_message(21), "link loop");
    // 0 means success in SFTP and 22 lies just past the last known status, so both get the
    // fallback.
    EXPECT_EQ(sftp_status_message(0), "unknown error");
    EXPECT_EQ(sftp_status_message(22), "unknown error");
}

}  // namespace
}  // namespace zolvet::ssh
