// SQL text dump of a database file.
#include <stdexcept>

#include "database.h"

namespace orvacloud::database {

void DesktopDB::backup_database(const std::filesystem::path& path) {
    (void)path;
    throw std::logic_error("database backup is not available yet");
}

}  // namespace orvacloud::database
