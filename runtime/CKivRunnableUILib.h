#pragma once
// An object attached to one framework thread that receives posted jobs there.
// Post and Detach may come from any thread; a job whose runnable was detached
// in the meantime only destroys its data object. Destroy a runnable on the
// thread it is attached to (or after that thread ended).

#include <cstdint>
#include <memory>
#include <mutex>

class CKivThreadLoop;

// Payload of a runnable job, destroyed after delivery.
class CKivRunnableNodeUI {
public:
    virtual ~CKivRunnableNodeUI() = default;
};

class CKivRunnableUILib;

struct CKivRunnableRegistration {
    std::mutex lock;
    CKivRunnableUILib* runnable = nullptr;  // null once the runnable is gone
    CKivThreadLoop* loop = nullptr;
    bool attached = false;
};

class CKivRunnableUILib {
public:
    CKivRunnableUILib() = default;
    virtual ~CKivRunnableUILib();
    CKivRunnableUILib(const CKivRunnableUILib&) = delete;
    CKivRunnableUILib& operator=(const CKivRunnableUILib&) = delete;

    // Attaches to the calling framework thread (after detaching); false elsewhere.
    bool Attach();
    void Detach();
    bool IsAttached() const;
    // Takes ownership of data; false (data destroyed) when detached.
    bool Post(int code, int64_t value = 0, void* pointer = nullptr, CKivRunnableNodeUI* data = nullptr);

protected:
    virtual void OnRunnable(int code, int64_t value, void* pointer, CKivRunnableNodeUI* data) = 0;

private:
    friend class CKivThreadLoop;
    std::shared_ptr<CKivRunnableRegistration> m_registration;
};
