#include "db/common/database_workers.h"

namespace zolvet::db_common {

boost::asio::thread_pool& database_workers() {
    // Destroyed (stopped and joined) at exit, when nothing posts to it any more.
    static boost::asio::thread_pool pool(kDatabaseWorkerThreads);
    return pool;
}

}  // namespace zolvet::db_common
