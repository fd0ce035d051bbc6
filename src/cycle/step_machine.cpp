// The cycle of a Stamp: the timer tick with its four steps, the start and the
// connection set-up, and the server's change notification.

#include <limits>
#include <list>

#include "control/stamp.h"
#include "cycle/data_step.h"
#include "display/indicator.h"
#include "display/status_lines.h"
#include "platform/environment.h"
#include "support/error_report.h"
#include "support/log_file.h"
#include "transfer/transfers.h"

namespace vk {

namespace {

int16_t AddChecked(int16_t a, int b) {
  int sum = a + b;
  if (sum > std::numeric_limits<int16_t>::max() || sum < std::numeric_limits<int16_t>::min()) {
    Raise(err::kOverflow);
  }
  return static_cast<int16_t>(sum);
}

/// The ticks of one UI thread: whether one runs, and those that fell due meanwhile.
/// A pump inside a tick (the display, the connection attempt) delivers other
/// controls' due timers; running them there would stack every due tick inside the
/// one before it, a whole round of stations deep.
struct TickTurns {
  bool running = false;
  bool draining = false;
  std::list<Stamp*> waiting;
};

TickTurns& Turns() {
  thread_local TickTurns turns;
  return turns;
}

}  // namespace

void Stamp::Timer_Timer() {
  TickTurns& turns = Turns();
  if (turns.running) {
    // Falling due again while waiting is the same tick: at most one per control.
    if (!tick_waiting_) {
      waiting_at_ = turns.waiting.insert(turns.waiting.end(), this);
      tick_waiting_ = true;
    }
    return;
  }
  {
    ReportingScope reporting(this);
    {
      turns.running = true;
      struct EndOfTurn {
        TickTurns& turns;
        ~EndOfTurn() { turns.running = false; }
      } end_of_turn{turns};
      RunTick();
    }
    RunDeferredCommands();
  }
  RunWaitingTicks();
}

void Stamp::RunWaitingTicks() {
  TickTurns& turns = Turns();
  if (turns.running || turns.draining) return;  // the outer turn runs them
  turns.draining = true;
  while (!turns.waiting.empty()) {
    Stamp* next = turns.waiting.front();
    turns.waiting.pop_front();
    next->tick_waiting_ = false;
    next->Timer_Timer();
  }
  turns.draining = false;
}

void Stamp::DropWaitingTick() {
  if (!tick_waiting_) return;
  Turns().waiting.erase(waiting_at_);
  tick_waiting_ = false;
}

void Stamp::RunTick() {
  InterfaceStateRecord& r = InterfaceState;
  ErrorResponse on(r.ContextName, "Timer_Timer");
  const Context& ctx = on.context();
  ++busy_depth_;
  // A Terminate that arrives through one of this tick's pumps ends the cycle work:
  // no handed-over step runs and no status is written over the shutdown's 0.
  const bool terminating_at_start = r.Terminating;
  auto shut_down_meanwhile = [&] { return r.Terminating && !terminating_at_start; };
  LanguageSelector* language = nullptr;
  on([&] { language = &surface_.Language(); });
  // The communication line: a key shown once (logged at level 0), or a count-down of
  // the seconds left behind it (never logged).
  auto show = [&](const char* key) {
    on([&] { SetzeKommZeile(key, CurrentTimeOfDay(), 0, false, r, ctx, language); });
  };
  auto count_down = [&](const char* key, int seconds_left) {
    on([&] {
      SetzeKommZeile(std::string(key) + " : " + ZeitString(seconds_left, ctx), CurrentTimeOfDay(),
                     -1, false, r, ctx, language);
    });
  };

  on([&] { surface_.Timer().SetEnabled(false); });
  on([&] { r.StepTicks = AddChecked(r.StepTicks, 1); });
  bool repeat = false;
  do {
    repeat = false;
    switch (r.Step) {
      case 10:
        r.State = 0;
        r.ErrorStatus = 0;
        if (r.StepTicks > 2) {
          show("$$$@RazoZovuriviz.System.11$$$");
          on([&] { SchrittStart(); });
          r.Step = 20;
          r.StepTicks = r.TimerNewConnection;
          repeat = true;
        } else {
          count_down("$$$@RazoZovuriviz.System.11$$$", 2 - r.StepTicks);
        }
        break;
      case 20:
        r.State = 2;
        if (r.StepTicks < r.TimerNewConnection) {
          count_down("$$$@RazoZovuriviz.System.12$$$", r.TimerNewConnection - r.StepTicks);
        } else {
          show("$$$@RazoZovuriviz.System.12$$$");
          on([&] { SchrittNeueVerbindung(ctx); });
          if (!r.Connected) {
            on([&] {
              SetzeFehlerZeile("$$$@RazoZovuriviz.Status.4$$$", CurrentTimeOfDay(), 4, 0, false, r,
                               ctx, language);
            });
            r.Step = 20;
            r.StepTicks = 0;
          } else {
            r.Step = 30;
            r.StepTicks = 0;
            r.FullTransfer = true;
            show("$$$@RazoZovuriviz.System.14$$$");
          }
        }
        break;
      case 30:
        if (on.test([&] { return SchrittDaten(r, language); })) {
          // A record the PLC refused goes out again with the full transfer.
          if (r.ToPlcWriteFailed) {
            r.ToPlcWriteFailed = false;
            r.FullTransfer = true;
          }
          if (r.FullTransfer) {
            on([&] {
              DatenOrvitoPLC("All", Orvi_ObjDataAccess.get(), r, DataPoints, language, ctx);
            });
            r.FullTransfer = false;
          }
          on([&] { DatenPLCtoOrvi(Orvi_ObjDataAccess.get(), r, DataPoints, language, ctx); });
          r.StepTicks = 0;
        } else {
          r.StepTicks = 0;
          r.Step = 40;
          repeat = true;
        }
        break;
      case 40:
        if (r.StepTicks < r.TimerTestConnection) {
          count_down("$$$@RazoZovuriviz.System.13$$$", r.TimerTestConnection - r.StepTicks);
        } else {
          r.StepTicks = 0;
          r.Step = 30;
          r.FullTransfer = true;
          show("$$$@RazoZovuriviz.System.14$$$");
        }
        break;
      default:
        break;
    }
    if (!shut_down_meanwhile()) on([&] { StatusAuswerten(r, CurrentValues, PreviousValues, ctx); });
    on([&] { Anzeigen(r, ctx, &surface_.Pump()); });
  } while (repeat && !shut_down_meanwhile());
  if (!r.Terminating) on([&] { surface_.Timer().SetEnabled(true); });
  --busy_depth_;
}

void Stamp::SchrittStart() {
  ErrorResponse on(InterfaceState.ContextName, "SchrittStart");
  const Context& ctx = on.context();
  on([&] { SchreibeLogZeile(ctx.Text(), "S", 0, InterfaceState, ctx); });
  on([&] { surface_.ResetButton().SetEnabled(true); });
  PreviousValues.StatusCode = -1;
}

// The connection set-up reports nothing (see below), so its context is not used.
void Stamp::SchrittNeueVerbindung(const Context&) {
  InterfaceStateRecord& r = InterfaceState;
  r.Connected = true;
  connecting_ = true;
  // The connection error handler: no report, the failure only clears Connected.
  // Events run after every creation and call, so clicks and notifications may run
  // in between; every object is reached afresh after each of them.
  auto pump = [&] { Quietly([&] { surface_.Pump().ProcessPending(); }); };
  auto attempt = [&](auto&& statement) {
    if (!Quietly(statement)) {
      r.Connected = false;
      pump();
    }
    pump();
  };
  // An object created while a shutdown or Reset ran inside the creation is not kept.
  attempt([&] {
    auto created = Ref(Env().server).CreateInstance();
    if (r.Connected) r.ServerInstance = std::move(created);
  });
  if (r.Connected) {
    attempt([&] {
      auto created = Ref(Env().server).CreateRuntime();
      if (r.Connected) r.ServerRuntime = std::move(created);
    });
    if (r.Connected) attempt([&] { Ref(r.ServerRuntime.get()).Start(); });
  }
  if (r.Connected) {
    attempt([&] {
      auto created = Ref(Env().server).CreateDataAccess();
      if (!r.Connected) return;
      Orvi_ObjDataAccess = std::move(created);
      BindNotify();
    });
    if (r.Connected) {
      attempt([&] { Ref(Orvi_ObjDataAccess.get()).Connect(); });
      for (int i = 1; i <= r.DataPointCount; ++i) {
        if (r.Connected) {
          attempt([&] { Ref(Orvi_ObjDataAccess.get()).Subscribe(DataPoints(i).ToPlcServerName); });
        }
      }
    }
  }
  r.State = r.Connected ? 1 : 3;
  connecting_ = false;
}

void Stamp::BindNotify() {
  Ref(Orvi_ObjDataAccess.get()).SetNotifyHandler([this](const std::string& name) {
    Orvi_ObjDataAccess_Notify(name);
  });
}

void Stamp::Orvi_ObjDataAccess_Notify(const std::string& name) {
  ReportingScope reporting(this);
  InterfaceStateRecord& r = InterfaceState;
  ErrorResponse on(r.ContextName, "Orvi_ObjDataAccess_Notify");
  const Context& ctx = on.context();
  ++busy_depth_;
  on([&] { SchreibeLogZeile("Orvi_ObjDataAccess_Notify", "T", 2, r, ctx); });
  on([&] {
    DatenOrvitoPLC(name, Orvi_ObjDataAccess.get(), r, DataPoints, &surface_.Language(), ctx);
  });
  --busy_depth_;
  RunDeferredCommands();
}

}  // namespace vk
