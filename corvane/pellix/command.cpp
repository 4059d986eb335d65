/*
 * Builds the command tree and connects each subcommand to its work. Parsing fills a flags struct,
 * the subcommand's callback refuses a call without usable options by printing the help, and
 * otherwise a Cmdline made for that call does the job. The daemon subcommand instead hands one
 * service to the bootstrap and returns when Boot does.
 */
#include "corvane/pellix/command.h"

#include <cstdio>
#include <string>

#include "corvane/pellix/cmdline.h"
#include "corvane/pellix/engine.h"
#include "corvane/pellix/logo.h"
#include "corvane/pkg/bootstrap/bootstrap.h"

namespace voq::corvane::pellix {
namespace {

void Usage(const CLI::App& command) {
  const std::string text = "Error: requires at least 1 option\n" + command.help();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void subscribe(const CLI::App& command, const SubFlags& flags) {
  // Giving "+" by hand counts as giving nothing; -a is how to ask for all tags. It only lifts this
  // check, and dxSubscribe still goes by the three filters.
  if (!flags.all && flags.prvd == "+" && flags.src == "+" && flags.tag == "+") {
    Usage(command);
    return;
  }
  Cmdline cmdline(core::InitContext());
  cmdline.dxSubscribe(flags);
}

void publish(const CLI::App& command, const PubFlags& flags) {
  // An option given as empty text is treated like a missing one.
  if (flags.tag.empty() || flags.data.empty()) {
    Usage(command);
    return;
  }
  Cmdline cmdline(core::InitContext());
  cmdline.dxPublish(flags);
}

}  // namespace

void daemon() {
  auto root = pkg::bootstrap::BootstrapNew();
  root->SetLogo("Orvanta Pellix", std::string(Logo()));
  std::vector<pkg::bootstrap::Phase> phases(1);
  phases[0].Name = "service";
  pkg::bootstrap::Metadata slot;
  slot.Name = "pellix";
  slot.NewFunc = New;
  phases[0].Services.push_back(std::move(slot));
  root->Boot(std::move(phases));
}

std::shared_ptr<CLI::App> Command() {
  auto pellix = std::make_shared<CLI::App>("Pellix service", "pellix");
  pellix->require_subcommand(0, 1);
  // The callback keeps a raw pointer, because a shared one stored inside the tree itself would
  // keep the tree alive for ever.
  CLI::App* root = pellix.get();
  pellix->callback([root] {
    if (root->get_subcommands().empty()) {
      const std::string text = root->help();
      std::fwrite(text.data(), 1, text.size(), stdout);
    }
  });

  // The options write into this struct after Command has returned, so the callback shares
  // ownership to keep it alive; the same holds for pub below.
  auto sub = std::make_shared<SubFlags>();
  auto* subCommand = pellix->add_subcommand("sub", "subscribe dx topic");
  subCommand->add_flag("-a,--all", sub->all, "subscribe all tags");
  subCommand->add_option("-p,--prvd", sub->prvd, "subscribe by provider name")->capture_default_str();
  subCommand->add_option("-s,--src", sub->src, "subscribe by source name")->capture_default_str();
  subCommand->add_option("-t,--tag", sub->tag, "subscribe by tag name")->capture_default_str();
  subCommand->callback([subCommand, sub] { subscribe(*subCommand, *sub); });

  auto pub = std::make_shared<PubFlags>();
  auto* pubCommand = pellix->add_subcommand("pub", "publish dx topic");
  pubCommand->add_option("-t,--tag", pub->tag, "publish tag topic");
  pubCommand->add_option("-d,--data", pub->data, "publish tag data");
  pubCommand->add_option("-T,--type", pub->type, "publish tag data type")->capture_default_str();
  pubCommand->callback([pubCommand, pub] { publish(*pubCommand, *pub); });

  auto* daemonCommand = pellix->add_subcommand("daemon", "run pellix service");
  daemonCommand->callback([] { daemon(); });
  return pellix;
}

}  // namespace voq::corvane::pellix
