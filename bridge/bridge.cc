// Replaced by the bridge relay.
