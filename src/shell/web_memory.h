// What the web process is told of its memory, as WebKit's own settings
// object holds it once made (the settings take some values only in order).
#pragma once

namespace shell {

struct WebMemoryPolicy {
    unsigned limit_mb;
    double conservative; // fraction of the limit where caches are freed
    double strict;       // fraction where compiled code goes and garbage is collected at once
    double kill;         // 0: never killed for its size
    double poll_s;       // seconds between weighings
};

WebMemoryPolicy web_memory_policy();

} // namespace shell
