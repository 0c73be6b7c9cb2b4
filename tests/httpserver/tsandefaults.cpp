// ThreadSanitizer defaults for these tests. The distribution's Qt is not instrumented and locks
// with futexes that ThreadSanitizer cannot see, so what Qt's own code does across threads (posted
// event lists, thread pools, QtTest's watchdog) would read as racy. Accesses that the sanitizer's
// interceptors make on behalf of uninstrumented libraries are ignored; every access made by our
// code is still checked.
extern "C" const char *__tsan_default_options()
{
    return "ignore_noninstrumented_modules=1";
}
