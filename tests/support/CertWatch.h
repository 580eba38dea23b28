// Tells when a certificate object is really freed (its last reference
// dropped): a leaked reference leaves it alive, a reference freed twice
// trips the sanitizer build. The library's per-thread certificate cache keeps
// references of its own until the thread ends, so tests that decode through
// the library watch objects made on a thread of their own and look after
// joining it.
#ifndef TESSARK_TESTS_CERT_WATCH_H
#define TESSARK_TESTS_CERT_WATCH_H

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <atomic>
#include <deque>
#include <mutex>

namespace tsrktest {

class CertWatch {
public:
    // Starts watching x; returns its ticket. Watching the same object again
    // gives the ticket it has.
    static int watch(X509* x) {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (auto* known = static_cast<Ticket*>(X509_get_ex_data(x, s.index))) return known->number;
        s.tickets.emplace_back();
        Ticket& t = s.tickets.back();
        t.number = static_cast<int>(s.tickets.size()) - 1;
        X509_set_ex_data(x, s.index, &t);
        return t.number;
    }
    static bool freed(int ticket) {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        return s.tickets.at(static_cast<size_t>(ticket)).freed.load();
    }

private:
    struct Ticket {
        int number = 0;
        std::atomic<bool> freed{false};
    };
    struct State {
        std::mutex mutex;
        std::deque<Ticket> tickets;
        int index = -1;
    };
    static void onFree(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        if (ptr) static_cast<Ticket*>(ptr)->freed = true;
    }
    // Never destroyed: certificates a cache holds are freed at the very end.
    static State& state() {
        static State* s = [] {
            State* n = new State;
            n->index = X509_get_ex_new_index(0, nullptr, nullptr, nullptr, onFree);
            return n;
        }();
        return *s;
    }
};

}  // namespace tsrktest

#endif
