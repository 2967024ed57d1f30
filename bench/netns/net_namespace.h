// A private network namespace of this process, and a scope that runs the calling thread
// inside one. The namespace has no name: it is held by a descriptor only, so the kernel
// removes it (and every device in it) when the descriptor is closed or the process ends,
// however it ends. Threads and sockets created while a thread is inside stay there.
#pragma once

#include <string>

namespace netbench {

class NetNamespace {
  public:
    // A new, empty namespace; ok() false (with why()) when it could not be made, e.g.
    // without CAP_SYS_ADMIN. The calling thread is back in its own namespace on return.
    NetNamespace();
    ~NetNamespace();
    NetNamespace(const NetNamespace &) = delete;
    NetNamespace &operator=(const NetNamespace &) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string &why() const { return why_; }
    // The namespace's descriptor, for setns (also in a forked child before exec).
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    std::string why_;
};

// Moves the calling thread into `ns` for the lifetime of the scope, then back.
class InNamespace {
  public:
    explicit InNamespace(const NetNamespace &ns);
    ~InNamespace();
    InNamespace(const InNamespace &) = delete;
    InNamespace &operator=(const InNamespace &) = delete;

    bool ok() const { return entered_; }

  private:
    int home_ = -1;
    bool entered_ = false;
};

} // namespace netbench
