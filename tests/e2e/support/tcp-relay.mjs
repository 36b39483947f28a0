// A loopback relay between the program and a server that the test can cut
// and bring back on the same port: the program is pointed at the relay, so a
// cut is a lost network route as the program meets it (its open connections
// end, new ones are refused) while the server itself runs on untouched. It
// can also hold the server's next answer for a while: a slow route, so a
// call of the program is in flight for as long as the test needs.

import net from 'node:net';

export async function startRelay({ host, port }) {
  const sockets = new Set();
  let server = null;
  let listenPort = 0;
  let accepted = 0;
  // { ms, held }: the next answer of the server waits ms before it goes on.
  let hold = null;
  let refusing = false;

  const pair = (client) => {
    accepted += 1;
    // A server that takes the connection and ends it at once, as one that
    // refuses logins: the port answers, nothing gets through.
    if (refusing) {
      client.on('error', () => {});
      client.destroy();
      return;
    }
    const upstream = net.connect({ host, port });
    sockets.add(client);
    sockets.add(upstream);
    const drop = () => {
      client.destroy();
      upstream.destroy();
      sockets.delete(client);
      sockets.delete(upstream);
    };
    for (const s of [client, upstream]) {
      s.on('error', drop);
      s.on('close', drop);
    }
    client.pipe(upstream);
    upstream.on('data', (data) => {
      if (!hold) {
        if (!client.write(data)) {
          upstream.pause();
          client.once('drain', () => upstream.resume());
        }
        return;
      }
      // The connection's later answers wait behind the held one, in order.
      const { ms, held } = hold;
      hold = null;
      upstream.pause();
      held(Date.now());
      setTimeout(() => {
        client.write(data);
        upstream.resume();
      }, ms);
    });
  };

  const listen = () =>
    new Promise((resolve, reject) => {
      server = net.createServer(pair);
      server.once('error', reject);
      server.listen(listenPort, '127.0.0.1', () => {
        server.off('error', reject);
        listenPort = server.address().port;
        resolve();
      });
    });

  await listen();
  return {
    get port() {
      return listenPort;
    },
    // Connections made through the relay so far.
    get accepted() {
      return accepted;
    },
    get up() {
      return server !== null;
    },
    // Every open connection ends and the port refuses new ones.
    async cut() {
      if (!server) return;
      const closing = server;
      server = null;
      const closed = new Promise((resolve) => closing.close(resolve));
      for (const s of sockets) s.destroy();
      sockets.clear();
      await closed;
    },
    // The server's next answer, on whichever connection it comes, reaches the
    // program ms later; the promise settles (with the time) when it is held.
    holdNextAnswer(ms) {
      return new Promise((resolve) => {
        hold = { ms, held: resolve };
      });
    },
    async restore() {
      refusing = false;
      if (!server) await listen();
    },
    // Open connections end; new ones are accepted and ended at once until
    // restore().
    refuse() {
      refusing = true;
      for (const s of sockets) s.destroy();
      sockets.clear();
    },
    stop() {
      return this.cut();
    },
  };
}
