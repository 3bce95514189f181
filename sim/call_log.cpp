#include "sim/call_log.h"

namespace qv::sim {

guint CallLog::add_call(std::string sender, std::string path, std::string member,
                        std::string signature, Variant args)
{
    const guint seq = next_seq_++;
    ++counts_[member];
    calls_.push_back({seq, std::move(sender), std::move(path), std::move(member),
                      std::move(signature), std::move(args), ""});
    if (calls_.size() > kKept)
        calls_.pop_front();
    return seq;
}

void CallLog::set_outcome(guint seq, const std::string &outcome)
{
    // Kept calls have consecutive seqs, the oldest first.
    if (calls_.empty() || seq < calls_.front().seq || seq > calls_.back().seq)
        return;
    calls_[seq - calls_.front().seq].outcome = outcome;
}

void CallLog::add_delivery(DeliveryEntry delivery)
{
    deliveries_.push_back(std::move(delivery));
    if (deliveries_.size() > kKept)
        deliveries_.pop_front();
}

GVariant *CallLog::calls_of(const std::string &member) const
{
    // The arguments go as an array of variants, one each: D-Bus has no
    // empty tuple to carry a call without arguments.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ussssavs)"));
    for (const auto &c : calls_) {
        if (!member.empty() && c.member != member)
            continue;
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
        for (gsize i = 0; i < g_variant_n_children(c.args.get()); ++i) {
            g_autoptr(GVariant) arg = g_variant_get_child_value(c.args.get(), i);
            g_variant_builder_add(&args, "v", arg);
        }
        g_variant_builder_add(&builder, "(ussss@avs)", c.seq, c.sender.c_str(), c.path.c_str(),
                              c.member.c_str(), c.signature.c_str(), g_variant_builder_end(&args),
                              c.outcome.c_str());
    }
    return g_variant_new("(a(ussssavs))", &builder);
}

GVariant *CallLog::counts() const
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{st}"));
    for (const auto &[member, count] : counts_)
        g_variant_builder_add(&builder, "{st}", member.c_str(), count);
    return g_variant_new("(a{st})", &builder);
}

GVariant *CallLog::deliveries() const
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(usstssss)"));
    for (const auto &d : deliveries_)
        g_variant_builder_add(&builder, "(usstssss)", d.buffer, d.path.c_str(), d.ending.c_str(),
                              d.start_us, d.target.c_str(), d.file.c_str(), d.error.c_str(),
                              d.creator.c_str());
    return g_variant_new("(a(usstssss))", &builder);
}

} // namespace qv::sim
