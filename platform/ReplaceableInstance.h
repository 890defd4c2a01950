#pragma once
#include <atomic>
#include <utility>

// The one instance of a platform service: its built-in system form unless a
// test has installed a replacement (set(nullptr) goes back to the system
// form). Read from any thread.
template <typename Interface, typename System = Interface> class ReplaceableInstance {
public:
    template <typename... Args> explicit ReplaceableInstance(Args&&... args) : system(std::forward<Args>(args)...) {}
    ReplaceableInstance(const ReplaceableInstance&) = delete;
    ReplaceableInstance& operator=(const ReplaceableInstance&) = delete;

    Interface* get()
    {
        Interface* replacement = installed.load();
        return replacement ? replacement : &system;
    }
    void set(Interface* replacement) { installed.store(replacement); }

private:
    System system;
    std::atomic<Interface*> installed{nullptr};
};
