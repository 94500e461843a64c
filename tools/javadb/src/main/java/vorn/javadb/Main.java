package vorn.javadb;

import de.bwaldvogel.mongo.MongoServer;
import de.bwaldvogel.mongo.MongoVersion;
import de.bwaldvogel.mongo.backend.memory.MemoryBackend;
import java.io.PrintStream;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.util.List;

/**
 * The Java test database: mongo-java-server's memory backend on a loopback port. It keeps no data:
 * every start is an empty server, and everything is gone when it stops.
 *
 * <p>Once the port accepts connections, stdout gets exactly one line, {@code
 * mongodb://127.0.0.1:PORT/}, as the Go test database prints it, so that a caller can wait for
 * that line alike for both. SIGINT or SIGTERM stops it with exit status 0 (clients are cut off).
 * Exit status 2 means bad usage, 1 a start-up failure such as a busy port.
 */
public final class Main {
  private static final String USAGE =
      "usage: javadb [-addr 127.0.0.1:PORT] [-wire-version N]\n"
          + "  -addr          the address to listen on (default 127.0.0.1:0, a free port)\n"
          + "  -wire-version  the wire version the server reports (default 8; 6 to 21)\n";

  /** The version a client sees: MongoDB 4.2's numbers by default. */
  private record Version(List<Integer> getVersionArray, int getWireVersion)
      implements MongoVersion {}

  private Main() {}

  public static void main(String[] args) {
    String addr = "127.0.0.1:0";
    int wireVersion = 8;
    for (int i = 0; i < args.length; i++) {
      String arg = args[i];
      if ((arg.equals("-addr") || arg.equals("-wire-version")) && i + 1 < args.length) {
        String value = args[++i];
        if (arg.equals("-addr")) {
          addr = value;
        } else {
          try {
            wireVersion = Integer.parseInt(value);
          } catch (NumberFormatException e) {
            usage("-wire-version needs a number, got \"" + value + "\"");
          }
          if (wireVersion < 6 || wireVersion > 21) usage("-wire-version must be 6 to 21");
        }
      } else if (arg.equals("-h") || arg.equals("-help") || arg.equals("--help")) {
        System.out.print(USAGE);
        System.exit(0);
      } else {
        usage("unknown or incomplete argument \"" + arg + "\"");
      }
    }
    int colon = addr.lastIndexOf(':');
    if (colon <= 0) usage("-addr needs HOST:PORT, got \"" + addr + "\"");
    String host = addr.substring(0, colon);
    int port = -1;
    try {
      port = Integer.parseInt(addr.substring(colon + 1));
    } catch (NumberFormatException e) {
      usage("-addr needs a numeric port, got \"" + addr + "\"");
    }
    if (port < 0 || port > 65535) usage("-addr: port out of range in \"" + addr + "\"");

    // The version array follows the wire version: 6 is MongoDB 3.6, 7 is 4.0, 8 is 4.2, 9 is 4.4,
    // from 13 on 5.0 onwards; a driver reads only the wire version.
    List<Integer> versionArray =
        wireVersion <= 9 ? List.of(4, wireVersion - 6, 0, 0) : List.of(5, 0, 0, 0);
    if (wireVersion == 6) versionArray = List.of(3, 6, 0, 0);
    MemoryBackend backend = new MemoryBackend();
    backend.version(new Version(versionArray, wireVersion));
    MongoServer server = new MongoServer(backend);
    InetSocketAddress bound;
    try {
      server.bind(host, port);
      bound = server.getLocalAddress();
      // bind returns once the channel is bound; one connection proves it accepts.
      try (Socket probe = new Socket(bound.getAddress(), bound.getPort())) {
        probe.setSoTimeout(5000);
      }
    } catch (Exception e) {
      System.err.println("javadb: cannot listen on " + addr + ": " + e.getMessage());
      server.shutdownNow();
      System.exit(1);
      return;
    }
    // A stop by signal is the normal end: exit 0 as the Go test database does, not the JVM's 143.
    for (String name : List.of("TERM", "INT")) {
      sun.misc.Signal.handle(
          new sun.misc.Signal(name),
          signal -> {
            server.shutdownNow();
            Runtime.getRuntime().halt(0);
          });
    }
    PrintStream out = System.out;
    out.println("mongodb://" + bound.getAddress().getHostAddress() + ":" + bound.getPort() + "/");
    out.flush();
    try {
      Thread.currentThread().join();
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }

  private static void usage(String problem) {
    System.err.println("javadb: " + problem);
    System.err.print(USAGE);
    System.exit(2);
  }
}
