#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

namespace kestrune::testserver {

class Server;

// An admin command: its arguments (the rest of the line after the command
// word) in, one answer line ("ok ..." or "err ...") out.
using AdminCommand = boost::asio::awaitable<std::string> (*)(Server&, std::string);

// Commands that write to the client's control connection.
boost::asio::awaitable<std::string> CmdSend(Server& s, std::string args);
boost::asio::awaitable<std::string> CmdSendHex(Server& s, std::string args);
boost::asio::awaitable<std::string> CmdSplit(Server& s, std::string args);
boost::asio::awaitable<std::string> CmdMerge(Server& s, std::string args);
boost::asio::awaitable<std::string> CmdReload(Server& s, std::string args);
boost::asio::awaitable<std::string> CmdKick(Server& s, std::string args);
boost::asio::awaitable<std::string> CmdNewConn(Server& s, std::string args);
// "repeat N LINE": LINE and a line feed N times, in one write.
boost::asio::awaitable<std::string> CmdRepeat(Server& s, std::string args);
// "burst N JSON": N newConn messages from the JSON, each with a fresh
// connection id, in one write. Nobody waits for their data channels.
boost::asio::awaitable<std::string> CmdBurst(Server& s, std::string args);

// Commands that read or wait for what the client did.
boost::asio::awaitable<std::string> CmdWait(Server& s, std::string args);
boost::asio::awaitable<std::string> CmdCount(Server& s, std::string args);
boost::asio::awaitable<std::string> CmdLines(Server& s, std::string args);
boost::asio::awaitable<std::string> CmdHeartbeat(Server& s, std::string args);
boost::asio::awaitable<std::string> CmdPorts(Server& s, std::string args);
boost::asio::awaitable<std::string> CmdDataChans(Server& s, std::string args);
boost::asio::awaitable<std::string> CmdConns(Server& s, std::string args);
boost::asio::awaitable<std::string> CmdWaitConns(Server& s, std::string args);
boost::asio::awaitable<std::string> CmdWaitClosed(Server& s, std::string args);

// Commands that change how the server behaves.
boost::asio::awaitable<std::string> CmdDrop(Server& s, std::string args);
// Closes the control connection with a reset instead of an orderly end.
boost::asio::awaitable<std::string> CmdReset(Server& s, std::string args);
boost::asio::awaitable<std::string> CmdStall(Server& s, std::string args);
boost::asio::awaitable<std::string> CmdResume(Server& s, std::string args);
boost::asio::awaitable<std::string> CmdAuthReply(Server& s, std::string args);
boost::asio::awaitable<std::string> CmdCodes(Server& s, std::string args);
boost::asio::awaitable<std::string> CmdTarget(Server& s, std::string args);

// Splits off the first space-separated word of `args`.
std::string TakeWord(std::string& args);
// A non-negative decimal number, or -1.
long ParseCount(const std::string& word);

}  // namespace kestrune::testserver
