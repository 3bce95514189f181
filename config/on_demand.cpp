// An action whose events are all the recurring user-alarm interval makes its
// buffer only when a command needs it.
#include "config/create.h"

namespace qv {

namespace {

bool topics_are(Expression *expression, bool pulse_allowed)
{
    Topics *topics = expression_get_topics(expression);
    auto is = [topics](const char *key, const char *value) {
        return g_strcmp0(topics_get_value(topics, key), value) == 0;
    };
    return is("topic0", "UserAlarm") && is("topic1", "Recurring") &&
           (is("topic2", "Interval") || (pulse_allowed && is("topic2", "Pulse")));
}

} // namespace

bool buffer_on_demand_rule(const char *action_type, GList *conditions, Expression *event_expression)
{
    if (g_strcmp0(action_type, "continuous") != 0 || !conditions)
        return false;
    for (GList *l = conditions; l; l = l->next)
        if (!topics_are(condition_get_expression(static_cast<Condition *>(l->data)), false))
            return false;
    return !event_expression || topics_are(event_expression, true);
}

} // namespace qv
