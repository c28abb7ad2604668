// How many cores this process may run on.
#pragma once

namespace tunnel {

// The cores in the process's affinity mask (what `taskset`, a container's
// cpuset or systemd's CPUAffinity leave it), which is what a thread pool
// should be sized by: std::thread::hardware_concurrency counts every core
// of the machine, so a server pinned to two of sixteen cores would run
// threads that only take turns and wake each other. Falls back to the
// machine's count when the mask cannot be read; never 0.
unsigned usableCores();

}  // namespace tunnel
