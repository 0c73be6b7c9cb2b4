#pragma once

#include <utility>

// Process-wide single instance reached through Instance() and destroyed by ReleaseInstance().
// The workstation libraries live on the GUI thread, so neither call is synchronised.
template <typename T> class OrlemSingleton
{
public:
    static T *Instance()
    {
        if (!s_instance)
            s_instance = new T;
        return s_instance;
    }

    static void ReleaseInstance()
    {
        // Cleared first so that a destructor asking HasInstance() sees the instance as gone.
        T *instance = std::exchange(s_instance, nullptr);
        delete instance;
    }

    static bool HasInstance() { return s_instance != nullptr; }

protected:
    OrlemSingleton() = default;
    ~OrlemSingleton() = default;

private:
    static inline T *s_instance = nullptr;
};
