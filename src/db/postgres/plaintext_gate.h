// The login of a Postgres session without TLS under "prefer": libpq (15)
// answers whatever authentication the server asks for, its clear-text
// password request included, and has no setting to refuse it. So libpq
// talks to the server through this gate during the login: each message the
// server sends is checked before libpq sees it, and only the methods that
// prove the password without sending it (SCRAM-SHA-256, MD5), or that need
// none, reach libpq. Once the server has accepted the login, libpq's socket
// is swapped for the server connection itself and the gate is gone.
// Blocks the calling thread (a pool's opener) until the login ends.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace zolvet::db_postgres {

// Connects to `host`:`port` without TLS with `parameters` (libpq's
// keywords; host, port, sslmode and gssencmode are set here). Answers the
// connection, CONNECTION_OK or failed (PQerrorMessage says why), or throws
// Error with the refusal text when the server asks for a password in clear.
PGconn* connect_plaintext_gated(const std::vector<std::pair<std::string, std::string>>& parameters,
                                const std::string& host, std::uint16_t port,
                                std::chrono::steady_clock::time_point deadline);

}  // namespace zolvet::db_postgres
