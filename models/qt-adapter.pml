/*
 * The Qt adapter's one delivery at a time: Scheduled and Missed, on top of
 * the pool's wake-up (FPending).
 *
 * Stands for (scripts/check-models checks that each function named is still
 * there)
 *   velmora/qtevents/PoolEvents.cpp       TPoolEvents::TPoolEvents (the wake-up callback
 *                                         it sets), TPoolEvents::Schedule,
 *                                         TPoolEvents::Unschedule, TPoolEvents::RunSlice,
 *                                         TPoolEvents::Deliver, FContinuation (the zero
 *                                         timer)
 *   velmora/pool/internal/OwnerWakeUp.h   Arrived, DrainStarting
 *   velmora/pool/internal/OwnerWakeUp.cpp TOwnerWakeUp::FireHook, TOwnerWakeUp::SetHook
 *   velmora/pool/Velmora2.cpp             TVelmora2::CheckIncoming (one bounded drain of
 *                                         both queues), TVelmora2::Drain
 *
 * Abstractions
 *   - The message queue and the result queue are counts; adds, takes and
 *     Count() are atomic steps. A worker's object goes to either queue.
 *   - Qt's posted events are a count, the single-shot zero timer a flag
 *     (starting it again while it runs does not add a second shot); the
 *     event loop serves either, one at a time, on the owner's thread.
 *   - A bounded drain hands out at least one object when there is one (its
 *     budget is read after each handler) and then may stop at any point.
 *   - The adapter's lock and its Receiver are left out: the receiver lives
 *     as long as the model runs (the destructor's side is the hook swap,
 *     models/hook-swap.pml).
 *   - Sequential consistency; the flags are the code's seq_cst atomics, the
 *     pool's relaxed loads are plain reads (docs/design.md, "Memory order").
 *   - Bounded: NW workers of ITEMS objects each; workers may start before
 *     the adapter sets its callback (the constructor's Schedule covers what
 *     was queued before).
 *
 * Checked
 *   - Safety: never more than one delivery under way (a posted event, the
 *     timer, or a slice running); once no process can move, both queues are
 *     empty and every object was handed out once.
 *   - Liveness (weak fairness): every object is eventually handed out.
 *
 * Broken variants (spin -DBROKEN_...), each must be rejected:
 *   BROKEN_MISSED_FIRST        Unschedule reads Missed before it lowers
 *                              Scheduled
 *   BROKEN_CALLBACK_LOOKS_FIRST the callback looks at Scheduled before it
 *                              raises Missed
 */

#ifndef NW
#define NW 2
#endif
#ifndef ITEMS
#define ITEMS 2
#endif
#define TOTAL (NW * ITEMS)

byte msgs = 0;           /* MessageQueue */
byte results = 0;        /* ResultMessageQueue */
byte handedOut = 0;
byte workersDone = 0;

bool hookSet = false;    /* FHook != null */
bool pending = false;    /* FPending */
bool scheduled = false;  /* TShared::Scheduled */
bool missed = false;     /* TShared::Missed */
byte events = 0;         /* delivery events in Qt's queue */
bool timer = false;      /* FContinuation active */
bool inSlice = false;    /* ghost: a slice is running, Scheduled still up */

inline Post() {
    assert(events == 0 && !timer && !inSlice);   /* one delivery at a time */
    events++
}

/* The adapter's callback, on the worker */
inline Callback() {
#ifdef BROKEN_CALLBACK_LOOKS_FIRST
    if
    :: atomic { scheduled -> skip };            /* the exchange found it raised, */
        missed = true                            /* and only then the note */
    :: atomic { else -> scheduled = true };
        missed = false;
        Post()
    fi
#else
    missed = true;                               /* first: see TShared */
    if
    :: atomic { scheduled -> skip }              /* a delivery is on its way */
    :: atomic { else -> scheduled = true };
        missed = false;                          /* this call posts it itself */
        Post()
    fi
#endif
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
        if                                      /* Arrived() */
        :: hookSet ->
            won = false;
            if
            :: pending -> skip
            :: else ->
                atomic {
                    if
                    :: !pending -> pending = true; won = true
                    :: else -> skip
                    fi
                }
            fi;
            if
            :: won -> Callback()
            :: else -> skip
            fi
        :: else -> skip
        fi;
        i++
    :: else -> break
    od;
    workersDone++
}

/* A bounded drain of queue Q: DrainStarting, at least one object when there
 * is one, then on or stop; Left: something is still queued. */
inline BoundedDrain(Q, left) {
    if
    :: pending -> pending = false
    :: else -> skip
    fi;
    do
    :: atomic { Q > 0 -> Q--; handedOut++ };
        if
        :: skip                                  /* budget left */
        :: break                                 /* budget spent */
        fi
    :: atomic { Q == 0 -> break }
    od;
    left = left || Q > 0
}

inline Schedule() {
    if
    :: atomic { !scheduled -> scheduled = true }; Post()
    :: atomic { else -> skip }
    fi
}

proctype Owner() {
    bool left;
    bool wasMissed;
    /* The constructor: the callback set (SetHook re-arms FPending), then
     * one delivery for what was queued before. */
    atomic { hookSet = true; pending = false };
    Schedule();
end_loop:
    do
    :: atomic { events > 0 -> events--; inSlice = true }
    :: atomic { timer -> timer = false; inSlice = true }
    :: atomic { inSlice ->
        left = false };
        BoundedDrain(msgs, left);
        BoundedDrain(results, left);
        if
        :: left -> atomic { timer = true; inSlice = false }  /* FContinuation.start() */
        :: else ->
            /* Unschedule; the delivery ends as Scheduled is lowered */
#ifdef BROKEN_MISSED_FIRST
            atomic { wasMissed = missed; missed = false };
            atomic { scheduled = false; inSlice = false };
#else
            atomic { scheduled = false; inSlice = false };   /* lowered first, */
            atomic { wasMissed = missed; missed = false };   /* then Missed read */
#endif
            if
            :: wasMissed -> Schedule()
            :: else -> skip
            fi
        fi
    od
}

init {
    byte i;
    atomic {
        for (i : 1 .. NW) { run Worker() }
        run Owner()
    }
    timeout -> assert(workersDone == NW && msgs == 0 && results == 0 && handedOut == TOTAL &&
                      events == 0 && !timer)
}

ltl live { <> (handedOut == TOTAL) }
