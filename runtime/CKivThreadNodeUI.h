#pragma once
// Things a framework thread owns or waits on: file descriptors watched by its
// loop, periodic timers armed on it, and objects it destroys when it ends.

#include <cstdint>

#include "runtime/CKivTimerService.h"

class CKivThreadLoop;

// A descriptor watched by the calling thread's loop; OnSignalled runs there.
class CKivThreadNodeUI {
public:
    CKivThreadNodeUI() = default;
    virtual ~CKivThreadNodeUI();
    CKivThreadNodeUI(const CKivThreadNodeUI&) = delete;
    CKivThreadNodeUI& operator=(const CKivThreadNodeUI&) = delete;

    // events are epoll flags (EPOLLIN, EPOLLOUT...). False off a framework thread.
    bool AddToThread(int fd, uint32_t events);
    bool ModifyEvents(uint32_t events);
    void RemoveFromThread();
    int GetFd() const { return m_fd; }

    virtual void OnSignalled(uint32_t events) = 0;

private:
    CKivThreadLoop* m_loop = nullptr;
    int m_fd = -1;
};

// A periodic timer on the arming thread.
class CKivThreadTimerNodeUI : private CKivTimerTarget {
public:
    CKivThreadTimerNodeUI() = default;
    virtual ~CKivThreadTimerNodeUI();
    CKivThreadTimerNodeUI(const CKivThreadTimerNodeUI&) = delete;
    CKivThreadTimerNodeUI& operator=(const CKivThreadTimerNodeUI&) = delete;

    bool Arm(uint32_t periodMs);
    void Disarm();
    // -1 while idle.
    int GetPeriod() const { return m_period; }

    virtual void OnTimer() = 0;

private:
    void OnTimerFired(int id) final;

    CKivTimerService* m_service = nullptr;
    int m_period = -1;
};

// An object handed to the current framework thread, destroyed when it ends.
class CKivThreadStorageUI {
public:
    virtual ~CKivThreadStorageUI() = default;
    // Takes ownership; false (and the object destroyed) off a framework thread.
    static bool AddToThread(CKivThreadStorageUI* object);
};
