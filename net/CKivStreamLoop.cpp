#include "net/CKivStreamLoop.h"

#include <csignal>
#include <pthread.h>

void CKivStreamLoop::OnThreadStart() {
    // A write to a connection the peer closed must fail with EPIPE, not kill
    // the process: TLS writes go through plain write() inside OpenSSL.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

void CKivStreamLoop::OnThreadExit() {
    if (IsRunning() && m_onFailure) m_onFailure();  // epoll failed under us
}
