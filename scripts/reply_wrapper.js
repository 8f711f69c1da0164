function reply(value) { callDBus(__BUS_NAME__, '/com/quorvel/Ostrel', 'com.quorvel.Ostrel', 'Reply', JSON.stringify(value)); }
try { __BODY__ } catch (error) { reply({error: String(error)}); }