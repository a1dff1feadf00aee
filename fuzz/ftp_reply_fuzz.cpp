// The FTP client's reading of control-connection replies: the bytes split
// at LF into lines fed to one reply reader, then the reply's text read as a
// PASV, EPSV and PWD answer. A reply is whole or refused, never longer than
// the lines it was given, and a port is never 0. The whole input is also
// read as an MDTM time, which is never after year 9999.
#include "fuzz/fuzz.h"
#include "ftp/client/reply.h"

using namespace zolvet::ftp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = zolvet::fuzz::as_text(data, size);
    if (auto secs = parse_mdtm_time(input)) FUZZ_CHECK(*secs < 253'402'300'800 + 86'400);
    ReplyReader reader;
    std::size_t fed = 0;
    while (!input.empty()) {
        std::size_t end = input.find('\n');
        std::string_view line = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
        fed += line.size() + 1;
        ReplyReader::Step step = reader.feed(line);
        if (step == ReplyReader::Step::Invalid) return 0;
        if (step == ReplyReader::Step::Done) {
            FtpReply reply = reader.take();
            FUZZ_CHECK(reply.code >= 100 && reply.code <= 599);
            FUZZ_CHECK(reply.text.size() <= fed);
            if (auto port = parse_pasv_port(reply.text)) FUZZ_CHECK(*port != 0);
            if (auto port = parse_epsv_port(reply.text)) FUZZ_CHECK(*port != 0);
            if (auto path = parse_pwd_path(reply.text)) FUZZ_CHECK(path->size() < reply.text.size());
            return 0;
        }
    }
    return 0;
}
