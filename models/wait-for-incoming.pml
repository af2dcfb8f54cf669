/*
 * The owner blocked in WaitForIncoming: the FWaiting and FSignalled flags.
 *
 * Stands for (scripts/check-models checks that each function named is still
 * there)
 *   velmora/pool/internal/OwnerWakeUp.h   Wait, Arrived
 *   velmora/pool/internal/OwnerWakeUp.cpp TOwnerWakeUp::WakeWaiter
 *   velmora/pool/Velmora2.cpp             TVelmora2::WaitForIncoming (the look at the
 *                                         queues), TVelmora2::WaitUntilFinished (drain,
 *                                         test, wait, as the owner's loop here)
 *
 * Abstractions
 *   - The owner's queues are one count; HasIncoming() is one atomic look
 *     (the real one takes each queue's lock in turn). An add and a take are
 *     each one atomic step.
 *   - No timeout: the owner waits until it is signalled, so an arrival whose
 *     wake-up was lost leaves it asleep for good. The linger only delays a
 *     return that an arrival has already earned; it is a step that does
 *     nothing here.
 *   - The condition variable is an await on FSignalled under FLock.
 *   - Sequential consistency (Arrived's relaxed load of FWaiting: see
 *     docs/design.md, "Memory order").
 *   - Bounded: NW workers of ITEMS objects each; the owner loops until it
 *     has taken them all.
 *
 * Checked
 *   - Safety: once no process can move, the queue is empty, every object
 *     was taken once and the owner has returned.
 *   - Liveness (weak fairness): the owner eventually takes every object.
 *
 * Broken variants (spin -DBROKEN_...), each must be rejected:
 *   BROKEN_LOOK_FIRST         Wait() looks at the queues before it raises
 *                             FWaiting
 *   BROKEN_CLEAR_SIGNAL_LATE  FSignalled is cleared when the owner goes to
 *                             sleep instead of when it raises FWaiting
 */

#ifndef NW
#define NW 2
#endif
#ifndef ITEMS
#define ITEMS 2
#endif
#define TOTAL (NW * ITEMS)

byte q = 0;              /* objects queued for the owner */
byte taken = 0;
byte workersDone = 0;
bool ownerDone = false;

byte fl = 0;             /* FLock: 0 when free, else the holder's _pid + 1 */
bool waiting = false;    /* FWaiting */
bool signalled = false;  /* FSignalled */

inline lock() { atomic { fl == 0 -> fl = _pid + 1 } }
inline unlock() { assert(fl == _pid + 1); fl = 0 }

proctype Worker() {
    byte i = 0;
    bool won;
    do
    :: i < ITEMS ->
        q++;                     /* queued, under the queue's lock */
        if                       /* Arrived(): FWaiting, relaxed */
        :: waiting ->
            /* WakeWaiter: only the arrival that lowers FWaiting signals */
            atomic {
                if
                :: waiting -> waiting = false; won = true
                :: else -> won = false
                fi
            };
            if
            :: won -> lock(); signalled = true; unlock()   /* NotifyOne after */
            :: else -> skip
            fi
        :: else -> skip
        fi;
        i++
    :: else -> break
    od;
    workersDone++
}

proctype Owner() {
    do
    :: true ->
        /* a full drain */
        do
        :: atomic { q > 0 -> q--; taken++ }
        :: atomic { q == 0 -> break }
        od;
        if
        :: taken == TOTAL -> break
        :: else -> skip
        fi;
        /* TOwnerWakeUp::Wait */
#ifdef BROKEN_LOOK_FIRST
        if
        :: q > 0 -> goto returned
        :: else -> skip
        fi;
        lock();
        signalled = false;
        waiting = true;
        unlock();
#else
        lock();
#ifndef BROKEN_CLEAR_SIGNAL_LATE
        signalled = false;
#endif
        waiting = true;
        unlock();
        if                       /* announce first, then look */
        :: q > 0 -> waiting = false; goto returned
        :: else -> skip
        fi;
#endif
        lock();
#ifdef BROKEN_CLEAR_SIGNAL_LATE
        signalled = false;
#endif
        do
        :: !signalled ->
            unlock();
end_asleep:
            signalled;
            lock()
        :: else -> break
        od;
        waiting = false;
        unlock();
        skip;                    /* the linger */
returned:
        skip
    od;
    ownerDone = true
}

init {
    byte i;
    atomic {
        for (i : 1 .. NW) { run Worker() }
        run Owner()
    }
    timeout -> assert(workersDone == NW && q == 0 && taken == TOTAL && ownerDone)
}

ltl live { <> (taken == TOTAL) }
