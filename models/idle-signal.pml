/*
 * The workers' idle signal: announce, look again, sleep.
 *
 * Stands for (scripts/check-models checks that each function named is still
 * there)
 *   velmora/pool/internal/IdleSignal.h    TIdleSignal::Wait, TIdleSignal::WakeOne
 *   velmora/pool/internal/IdleSignal.cpp  TIdleSignal::SignalOne, TIdleSignal::WakeAll
 *   velmora/pool/VelmoraMessageQueue.cpp  TVelmoraMessageQueue::Add (the add, then WakeOne
 *                                         outside the queue's lock)
 *   velmora/pool/VelmoraThread.cpp        TVelmoraThread::TakeWork, TVelmoraThread::TryTake,
 *                                         TVelmoraThread::Execute (the loop's Terminated test)
 *   velmora/pool/Velmora2.cpp             TVelmora2::StopWorkers (Terminate, then
 *                                         WakeAllWaiters)
 *
 * Abstractions
 *   - The work queue (its list and front batch) is a count; an add, a take
 *     and Count() are each one atomic step, as the queue's lock makes them.
 *   - Sequential consistency: every shared variable is read and written in
 *     one global order (docs/design.md, "Memory order", says why the code's
 *     orders are enough).
 *   - There is no timed wait: a sleeper wakes only when it is signalled or
 *     on WakeAll/stop. So the model proves that no wake-up is lost without
 *     any safety net.
 *   - The condition variable is an await on its condition under FWaitLock:
 *     a sleeper may run again once the condition holds (which covers
 *     spurious wake-ups and NotifyOne waking any one sleeper).
 *   - The watch for adds before sleeping is one read of the count of adds
 *     and one more look later; whatever happens in between stands for the
 *     watch's few microseconds.
 *   - Bounded: NP producers of ITEMS items each, NC consumers.
 *
 * Checked
 *   - Safety: once no process can move (the producers are done and every
 *     consumer sleeps) the queue is empty and every item was taken once;
 *     after the stop every consumer has left its loop.
 *   - Liveness (weak fairness): every item is eventually taken, unless the
 *     owner stops the pool early; after a stop every consumer eventually
 *     leaves.
 *
 * Broken variants (spin -DBROKEN_...), each must be rejected:
 *   BROKEN_LOOK_FIRST      the waiter looks at the queue before it announces
 *                          itself in FIdle
 *   BROKEN_WAKE_BEFORE_ADD the producer reads FIdle before its item is in
 */

#ifndef NC
#define NC 2
#endif
#ifndef NP
#define NP 1
#endif
#ifndef ITEMS
#define ITEMS 2
#endif
#define TOTAL (NP * ITEMS)

byte q = 0;          /* items queued */
byte adds = 0;       /* FAdds: grows with every add */
byte taken = 0;      /* items taken by consumers */
byte producersDone = 0;
byte exited = 0;     /* consumers that left their loop */

byte wl = 0;         /* FWaitLock: 0 when free, else the holder's _pid + 1 */
byte idle = 0;       /* FIdle */
byte signals = 0;    /* FSignals */
byte wakeAlls = 0;   /* FWakeAlls */
bool terminated = false;
bool stopEarly = false;    /* the owner stops without waiting for quiet */

inline lock() { atomic { wl == 0 -> wl = _pid + 1 } }
inline unlock() { assert(wl == _pid + 1); wl = 0 }

/* TIdleSignal::WakeOne and SignalOne */
inline WakeOne() {
    if
    :: idle > 0 ->
        lock();
        if
        :: idle == 0 -> skip   /* another add signalled the last one */
        :: else -> idle--; signals++
        fi;
        unlock()
        /* NotifyOne, outside the lock: the await below stands for it */
    :: else -> skip
    fi
}

proctype Producer() {
    byte i = 0;
    do
    :: i < ITEMS ->
#ifdef BROKEN_WAKE_BEFORE_ADD
        WakeOne();
        atomic { q++; adds++ };
#else
        atomic { q++; adds++ };   /* Add: under the queue's lock */
        WakeOne();                /* then, outside it */
#endif
        i++
    :: else -> break
    od;
    producersDone++
}

/* TryTake: one look, one item */
inline TryTake() {
    atomic {
        if
        :: q > 0 -> q--; taken++
        :: else -> skip
        fi
    }
}

proctype Consumer() {
    byte seenAdds, seenWakeAlls;
    bool got;
end_loop:
    do
    :: terminated -> break
    :: else ->
        atomic {
            if
            :: q > 0 -> q--; taken++; got = true
            :: else -> got = false
            fi
        };
        if
        :: got -> skip
        :: else ->
            /* TIdleSignal::Wait: watch the count of adds first */
            seenAdds = adds;
            if
            :: adds != seenAdds -> goto looked
            :: else -> skip
            fi;
            lock();
            if
            :: terminated -> unlock(); goto looked
            :: else -> skip
            fi;
#ifdef BROKEN_LOOK_FIRST
            if
            :: q > 0 -> unlock(); goto looked
            :: else -> skip
            fi;
            idle++;
#else
            idle++;                  /* announce first, */
            if                       /* then look */
            :: q > 0 -> idle--; unlock(); goto looked
            :: else -> skip
            fi;
#endif
            seenWakeAlls = wakeAlls;
            do
            :: signals == 0 && wakeAlls == seenWakeAlls && !terminated ->
                unlock();
end_asleep:
                (signals > 0 || wakeAlls != seenWakeAlls || terminated);
                lock()
            :: else -> break
            od;
            if
            :: signals > 0 -> signals--
            :: else -> idle--
            fi;
            unlock();
looked:
            /* TakeWork: one more look in the same pass, unless stopping */
            if
            :: terminated -> skip
            :: else -> TryTake()
            fi
        fi
    od;
    exited++
}

/* Quiet: nothing can move. Then the queue must be empty. Afterwards (or at
 * any time once the producers are done) the owner stops the workers. */
active proctype Owner() {
    byte i;
    atomic {
        for (i : 1 .. NP) { run Producer() }
        for (i : 1 .. NC) { run Consumer() }
    }
    /* Chosen first: a guard that could still run would keep timeout false. */
    if
    :: skip -> timeout; assert(producersDone == NP && q == 0 && taken == TOTAL)
    :: stopEarly = true; producersDone == NP   /* a stop while work may be queued */
    fi;
    terminated = true;               /* Terminate() of every worker */
    lock(); wakeAlls++; unlock();    /* WakeAllWaiters() */
    timeout -> assert(exited == NC)
}

ltl live { <> (taken == TOTAL || stopEarly) && [] (terminated -> <> (exited == NC)) }
