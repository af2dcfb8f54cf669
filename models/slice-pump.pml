/*
 * The loop adapters' shared pump (TSlicePump): the Qt adapter's one
 * delivery at a time (Scheduled, Missed: models/qt-adapter.pml), with the
 * pump's two additions: a wake post that may fail and is retried by the
 * retry thread, and a continuation armed as each slice starts, so that a
 * loop run by a handler (nested in the slice) is served, with the count of
 * slices begun telling the outer slice that an inner one settled the
 * delivery.
 *
 * Stands for (scripts/check-models checks that each function named is still
 * there)
 *   velmora/slices/SlicePump.h            Start (the wake-up callback it sets), Post,
 *                                         TryPost (a failed post), Retry, Schedule,
 *                                         Unschedule, RunWake, RunContinuation, RunSlice,
 *                                         Drain, Settle
 *   velmora/pool/internal/OwnerWakeUp.h   Arrived, DrainStarting
 *   velmora/pool/internal/OwnerWakeUp.cpp TOwnerWakeUp::FireHook, TOwnerWakeUp::SetHook
 *   velmora/pool/Velmora2.cpp             TVelmora2::CheckIncoming, TVelmora2::Drain
 *
 * Abstractions
 *   - As models/qt-adapter.pml: queues are counts, a bounded drain hands out
 *     at least one object when there is one and may stop after any, hooks
 *     and handlers are single steps, sequential consistency.
 *   - The loop: a count of wake messages posted and not taken, and a flag
 *     for the continuation (armed by a slice as it starts, withdrawn by
 *     the slice that finds nothing left, as GLib's ready flag, libuv's idle
 *     handle or a Win32 timer are; one a loop cannot withdraw is ignored by
 *     the pump, which this model does not show).
 *   - A post fails at most FAILS times in all; a failed post goes to the
 *     retry process, which posts it again (and may fail again).
 *   - Nesting: a handler of an outer slice may run the loop for a while
 *     (at most NESTS times in all, one level deep): each step there serves
 *     a wake message or the continuation with a slice of its own.
 *
 * Checked
 *   - Safety: a wake message is posted only when none is outstanding and
 *     none is owed to the retry process; once no process can move, both
 *     queues are empty and every object was handed out once.
 *   - Liveness (weak fairness): every object is eventually handed out.
 *
 * Broken variants (spin -DBROKEN_...), each must be rejected:
 *   BROKEN_ARM_AT_END      the continuation armed only as a slice ends (the
 *                          Qt adapter's way): a loop nested in a slice,
 *                          which runs until it has served a slice, waits
 *                          forever
 *   BROKEN_OUTER_SETTLES   the outer slice settles the delivery as if no
 *                          slice had run inside it
 */

#ifndef NW
#define NW 2
#endif
#ifndef ITEMS
#define ITEMS 2
#endif
#ifndef FAILS
#define FAILS 1
#endif
#ifndef NESTS
#define NESTS 1
#endif
#define TOTAL (NW * ITEMS)

byte msgs = 0;
byte results = 0;
byte handedOut = 0;
byte workersDone = 0;

bool hookSet = false;    /* the pool's FHook != null */
bool pending = false;    /* the pool's FPending */
bool scheduled = false;  /* TShared::Scheduled */
bool missed = false;     /* TShared::Missed */
byte wakes = 0;          /* wake messages in the loop, not taken */
bool owed = false;       /* TShared::RetryOwed */
byte failsLeft = FAILS;
bool armed = false;      /* TSlicePump::FArmed */
bool cont = false;       /* the loop's continuation is armed */
byte slices = 0;         /* TSlicePump::FSlices, modulo 256 */
byte nestsLeft = NESTS;
bool nestedSaw = true;   /* the nested loop running now has served a slice */

/* TShared::Post, Scheduled raised by the caller */
inline Post() {
    assert(wakes == 0 && !owed);     /* never a second wake message */
    if
    :: atomic { failsLeft > 0 -> failsLeft--; owed = true }   /* failed: to the retry thread */
    :: wakes++
    fi
}

inline Schedule() {
    if
    :: atomic { !scheduled -> scheduled = true }; Post()
    :: atomic { else -> skip }
    fi
}

inline Unschedule() {
    scheduled = false;
    if
    :: atomic { missed -> missed = false }; Schedule()
    :: atomic { else -> skip }
    fi
}

/* The retry thread: posts what a failed post left owed. */
proctype Retrier() {
end_wait:
    do
    :: atomic { owed ->
        if
        :: failsLeft > 0 -> failsLeft--      /* failed again: still owed */
        :: owed = false; wakes++
        fi }
    od
}

proctype Worker() {
    byte i = 0;
    bool won;
    do
    :: i < ITEMS ->
        if
        :: msgs++
        :: results++
        fi;
        if
        :: hookSet ->
            won = false;
            atomic { if :: !pending -> pending = true; won = true :: else -> skip fi };
            if
            :: won ->
                missed = true;
                if
                :: atomic { scheduled -> skip }
                :: atomic { else -> scheduled = true };
                    missed = false;
                    Post()
                fi
            :: else -> skip
            fi
        :: else -> skip
        fi;
        i++
    :: else -> break
    od;
    workersDone++
}

/* A bounded drain of Q; left: something is still queued. */
inline Drain(Q, left) {
    pending = false;
    do
    :: atomic { Q > 0 -> Q--; handedOut++ };
        if
        :: skip
        :: break
        fi
    :: atomic { Q == 0 -> break }
    od;
    left = left || Q > 0
}

/* What a slice does after its drains (TSlicePump::Settle). */
inline Settle(my, left) {
#ifdef BROKEN_OUTER_SETTLES
    if :: true ->
#else
    if
    :: my == slices ->
#endif
        if
        :: !left ->
            if :: armed -> armed = false; cont = false :: else -> skip fi;
            Unschedule()
        :: left && armed -> skip
        :: left && !armed -> Post()
        fi
#ifndef BROKEN_OUTER_SETTLES
    :: else ->
        if
        :: left && !armed -> Schedule()
        :: else -> skip
        fi
#endif
    fi
}

inline ArmAtStart() {
#ifndef BROKEN_ARM_AT_END
    if :: !armed -> armed = true; cont = true :: else -> skip fi
#else
    skip
#endif
}

inline ArmAtEnd(left) {
#ifdef BROKEN_ARM_AT_END
    if :: left && !armed -> armed = true; cont = true :: else -> skip fi
#else
    skip
#endif
}

/* A slice of a nested loop: the same, without nesting further. */
inline InnerSlice() {
    slices++;
    my1 = slices;
    ArmAtStart();
    left1 = false;
    Drain(msgs, left1);
    Drain(results, left1);
    ArmAtEnd(left1);
    Settle(my1, left1)
}

/* A loop a handler runs: serves what the outer loop would, a while. */
inline NestedLoop() {
    nestsLeft--;
    nestedSaw = false;
    do
    :: atomic { wakes > 0 -> wakes-- }; nestedSaw = true; InnerSlice()
    :: atomic { cont -> cont = false }; if :: armed -> armed = false; nestedSaw = true; InnerSlice() :: else -> skip fi
    :: nestedSaw -> break   /* it runs until it has had a slice, then may end */
    od
}

inline OuterSlice() {
    slices++;
    my0 = slices;
    ArmAtStart();
    left0 = false;
    Drain(msgs, left0);
    /* a handler of this slice may run a loop, once something is left for
     * it to serve: the broken variant must then see its loop served */
    if
    :: atomic { nestsLeft > 0 -> skip };
        NestedLoop()
    :: skip
    fi;
    Drain(results, left0);
    ArmAtEnd(left0);
    Settle(my0, left0)
}

proctype Owner() {
    byte my0, my1;
    bool left0, left1;
    /* Start: the callback set (the hook re-armed), then one delivery. */
    atomic { hookSet = true; pending = false };
    Schedule();
end_loop:
    do
    :: atomic { wakes > 0 -> wakes-- }; OuterSlice()
    :: atomic { cont -> cont = false };
        if :: armed -> armed = false; OuterSlice() :: else -> skip fi
    od
}

init {
    byte i;
    atomic {
        for (i : 1 .. NW) { run Worker() }
        run Owner();
        run Retrier()
    }
    timeout -> assert(workersDone == NW && msgs == 0 && results == 0 && handedOut == TOTAL &&
                      wakes == 0 && !cont && !owed)
}

ltl live { <> (handedOut == TOTAL) }
