#include "llama.h"

namespace llama {

shell::Result<void> stop_server_inner(ServerState&)
{
    return shell::ok();
}

void reap_orphan(std::filesystem::path const&) {}

} // namespace llama
