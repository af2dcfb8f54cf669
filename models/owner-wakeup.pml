/*
 * Waking the owner: at most one hook call until the next drain, and none
 * lost.
 *
 * Stands for (scripts/check-models checks that each function named is still
 * there)
 *   velmora/pool/internal/OwnerWakeUp.h   Arrived, DrainStarting
 *   velmora/pool/internal/OwnerWakeUp.cpp TOwnerWakeUp::FireHook
 *   velmora/pool/VelmoraThread.cpp        TVelmoraThread::QueueMessage, TVelmoraThread::Report
 *                                         (the object queued, then Arrived)
 *   velmora/pool/Velmora2.cpp             TVelmora2::Drain (DrainStarting, then take until
 *                                         the queue is empty)
 *
 * Abstractions
 *   - The owner's queue (messages or results: both follow the same steps)
 *     is a count; an add and a take are each one atomic step, as the
 *     queue's lock makes them. The drain's last look, the one that finds
 *     the queue empty, is also one step: TakeOldest makes it under the lock.
 *   - The hook posts a drain request (an event); the owner's loop serves
 *     each request with a full drain. Besides, the owner may drain on its own
 *     (a polling loop, POLLS times), without being asked.
 *   - Sequential consistency. The relaxed loads of FPending (FireHook's
 *     first read, DrainStarting's read) are plain reads here; docs/design.md
 *     ("Memory order") says why the code may make them relaxed.
 *   - Bounded: NW workers of ITEMS objects each.
 *
 * Checked
 *   - Safety: the hook is called at most once more than drains have
 *     started (one call until the next drain); once no process can move,
 *     the queue is empty and every object was taken once.
 *   - Liveness (weak fairness): every object is eventually taken.
 *
 * Broken variants (spin -DBROKEN_...), each must be rejected:
 *   BROKEN_LOWER_LATE        the drain lowers FPending after its last look
 *   BROKEN_ARRIVE_BEFORE_ADD the worker calls Arrived() before its object
 *                            is in the queue
 *   BROKEN_TEST_THEN_SET     FireHook reads FPending and raises it in two
 *                            steps instead of one exchange
 */

#ifndef NW
#define NW 2
#endif
#ifndef ITEMS
#define ITEMS 2
#endif
#ifndef POLLS
#define POLLS 1
#endif
#define TOTAL (NW * ITEMS)

byte q = 0;            /* objects queued for the owner */
byte taken = 0;        /* objects the drains took */
bool pending = false;  /* FPending */
byte requests = 0;     /* drain requests the hook posted, not yet served */
byte hookCalls = 0;    /* ghost */
byte drainStarts = 0;  /* ghost */
byte workersDone = 0;

/* Arrived() with a hook set, that is FireHook: the first read, then the
 * exchange; the call posts one drain request. */
inline Arrived(called) {
    called = false;
    if
    :: pending -> skip          /* a call is waiting to be served */
    :: else ->
#ifdef BROKEN_TEST_THEN_SET
        pending = true; called = true
#else
        atomic {
            if
            :: !pending -> pending = true; called = true
            :: else -> skip     /* another worker's exchange came first */
            fi
        }
#endif
    fi;
    if
    :: called ->
        hookCalls++;
        assert(hookCalls <= drainStarts + 1);  /* one call until the next drain */
        requests++
    :: else -> skip
    fi
}

proctype Worker() {
    byte i = 0;
    bool called;
    do
    :: i < ITEMS ->
#ifdef BROKEN_ARRIVE_BEFORE_ADD
        Arrived(called);
        q++;
#else
        q++;                    /* queued, under the queue's lock */
        Arrived(called);        /* then, outside it */
#endif
        i++
    :: else -> break
    od;
    workersDone++
}

inline Drain() {
#ifndef BROKEN_LOWER_LATE
    drainStarts++;
    if
    :: pending -> pending = false
    :: else -> skip
    fi;
#endif
    do
    :: atomic { q > 0 -> q--; taken++ }
    :: atomic { q == 0 -> break }   /* the last look, under the lock */
    od;
#ifdef BROKEN_LOWER_LATE
    drainStarts++;
    if
    :: pending -> pending = false
    :: else -> skip
    fi;
#endif
}

proctype Owner() {
    byte polls = 0;
end_serve:
    do
    :: requests > 0 -> requests--; Drain()
    :: polls < POLLS -> polls++; Drain()
    od
}

init {
    byte i;
    atomic {
        for (i : 1 .. NW) { run Worker() }
        run Owner()
    }
    timeout -> assert(workersDone == NW && requests == 0 && q == 0 && taken == TOTAL)
}

ltl live { <> (taken == TOTAL) }
