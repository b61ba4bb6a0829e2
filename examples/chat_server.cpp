// A chat with channels: a connection starts in channel "lobby"; "/join NAME" moves it to
// channel NAME; any other text is broadcast to everyone in the sender's channel (the sender
// too) as "[NAME] text". Usage: chat_server [PORT]   (ends on Ctrl-C)
#include <quillon/quillon.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 8080;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Events run on the pool's worker threads, several at once: the map needs its lock.
  std::mutex lock;
  std::map<std::string, std::string> channelOf;  // connection GUID -> its channel
  auto channel = [&](quillon::TlumWSConnection* c) {
    std::lock_guard hold(lock);
    return channelOf[c->Guid()];
  };

  quillon::TlumWSServer_HTTPAPI server;
  server.SetHost("127.0.0.1");
  server.SetPort(port);
  server.OnConnect = [&](quillon::TlumWSConnection* c) {
    {
      std::lock_guard hold(lock);
      channelOf[c->Guid()] = "lobby";
    }
    c->DoSubscribe("lobby");
    c->WriteData("joined lobby");
  };
  server.OnDisconnect = [&](quillon::TlumWSConnection* c, int /*code*/) {
    std::lock_guard hold(lock);
    channelOf.erase(c->Guid());
  };
  server.OnMessage = [&](quillon::TlumWSConnection* c, const std::string& text) {
    if (text.rfind("/join ", 0) == 0) {
      const std::string next = text.substr(6);
      // Subscriptions take comma-separated lists: a name with a comma would be two channels.
      if (next.empty() || next.find(',') != std::string::npos) {
        c->WriteData("a channel name is not empty and has no comma");
        return;
      }
      std::string previous;
      {
        std::lock_guard hold(lock);
        previous = std::exchange(channelOf[c->Guid()], next);
      }
      c->DoUnSubscribe(previous);
      c->DoSubscribe(next);
      c->WriteData("joined " + next);
      return;
    }
    const std::string name = channel(c);
    // Framed once, the same bytes go to every subscriber of the channel.
    server.Broadcast("[" + name + "] " + text, name);
  };
  server.SetActive(true);
  std::printf("listening ws://127.0.0.1:%d/\n", port);
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  server.SetActive(false);
  return 0;
}
