// The interoperability suite's server on Java's JSSE, with the command line and the report lines
// of the suite's other servers (peer_server.hpp). --key names a PKCS#12 key store (password
// "interop") that holds the key and its chain, which the suite writes for it; --cert is then not
// needed and is ignored. A KeyUpdate is what startHandshake() does on an established
// TLS 1.3 connection, and JSSE always sends it with update_requested; JSSE sends a fixed number of
// tickets, so --tickets and "--key-update not_requested" are refused.
import java.io.ByteArrayOutputStream;
import java.io.FileInputStream;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.security.KeyStore;
import java.security.cert.X509Certificate;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLServerSocket;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.TrustManager;
import javax.net.ssl.X509TrustManager;

public final class InteropServer {
  static final int TRANSFER_SIZE = 1 << 20;
  static final int KEY_UPDATE_INTERVAL = 128 << 10;

  static String mode = "echo";
  static boolean keyUpdates = false;

  static synchronized void report(String line) {
    System.out.println(line);
    System.out.flush();
  }

  static void fail(String text) {
    System.err.println(text);
    System.exit(2);
  }

  // Writes with a key update before each interval of written bytes that follows the first one, or
  // before the first byte when the server writes after the client's end.
  static final class Writer {
    final SSLSocket socket;
    final OutputStream out;
    long written = 0;
    long lastUpdate = 0;
    boolean updated = false;

    Writer(SSLSocket socket) throws Exception {
      this.socket = socket;
      this.out = socket.getOutputStream();
    }

    void write(byte[] data, int length) throws Exception {
      int at = 0;
      while (at < length) {
        boolean due = updated ? written - lastUpdate >= KEY_UPDATE_INTERVAL
                              : !mode.equals("echo") || written >= KEY_UPDATE_INTERVAL;
        if (keyUpdates && due) {
          socket.startHandshake();
          lastUpdate = written;
          updated = true;
        }
        int room = KEY_UPDATE_INTERVAL - (int) (written % KEY_UPDATE_INTERVAL);
        int n = Math.min(Math.min(length - at, room), 16384);
        out.write(data, at, n);
        out.flush();
        written += n;
        at += n;
      }
    }
  }

  static void serve(SSLSocket socket, int index) {
    long hash = 0xcbf29ce484222325L;
    long received = 0;
    String end = "close_notify";
    long accepted = System.currentTimeMillis();
    try {
      socket.setSoTimeout(60000);
      socket.startHandshake();
      Writer writer = new Writer(socket);
      if (mode.equals("server_first")) {
        byte[] data = new byte[TRANSFER_SIZE];
        for (int i = 0; i < data.length; ++i) data[i] = (byte) ((i % 251) ^ (i >> 10));
        writer.write(data, data.length);
        socket.shutdownOutput();
      }
      ByteArrayOutputStream kept = new ByteArrayOutputStream();
      InputStream in = socket.getInputStream();
      byte[] buffer = new byte[16384];
      for (int n; (n = in.read(buffer)) > 0; ) {
        received += n;
        for (int i = 0; i < n; ++i) hash = (hash ^ (buffer[i] & 0xff)) * 0x100000001b3L;
        if (mode.equals("echo")) writer.write(buffer, n);
        if (mode.equals("reply_at_end")) kept.write(buffer, 0, n);
      }
      if (mode.equals("reply_at_end")) writer.write(kept.toByteArray(), kept.size());
      if (!mode.equals("server_first")) socket.shutdownOutput();
    } catch (Exception e) {
      end = "error:" + e;
    }
    String version = socket.getSession().getProtocol().equals("TLSv1.3") ? "1.3" : "1.2";
    // JSSE tells no resumption directly: a resumed session keeps the creation time of the
    // session it continues, from an earlier connection.
    String resumed = socket.getSession().getCreationTime() < accepted ? "1" : "0";
    try {
      socket.close();
    } catch (Exception ignored) {
      // the report says how the connection ended
    }
    report(String.format("connection %d version=%s resumed=%s received=%d hash=%016x end=%s", index, version,
        resumed, received, hash, end.replace('\n', ' ')));
  }

  public static void main(String[] args) throws Exception {
    String key = null, version = "TLSv1.3";
    boolean requireClientCert = false;
    for (int i = 0; i < args.length; ++i) {
      String name = args[i];
      if (name.equals("--require-client-cert")) {
        requireClientCert = true;
        continue;
      }
      if (i + 1 >= args.length) fail("missing value for " + name);
      String value = args[++i];
      switch (name) {
        case "--cert": break;
        case "--key": key = value; break;
        case "--version": version = value.equals("1.2") ? "TLSv1.2" : "TLSv1.3"; break;
        // Read when the first TLS context is made.
        case "--group": System.setProperty("jdk.tls.namedGroups", value.equals("P-384") ? "secp384r1" : "secp256r1"); break;
        case "--mode": mode = value; break;
        case "--key-update":
          if (!value.equals("requested")) fail("JSSE always requests the peer's key update");
          keyUpdates = true;
          break;
        default: fail("JSSE cannot do " + name);
      }
    }
    char[] password = "interop".toCharArray();
    KeyStore store = KeyStore.getInstance("PKCS12");
    try (FileInputStream in = new FileInputStream(key)) {
      store.load(in, password);
    }
    KeyManagerFactory keys = KeyManagerFactory.getInstance(KeyManagerFactory.getDefaultAlgorithm());
    keys.init(store, password);
    // Any client certificate will do: the test only needs a server that insists on one.
    TrustManager[] anyClient = {new X509TrustManager() {
      public void checkClientTrusted(X509Certificate[] certs, String type) {}
      public void checkServerTrusted(X509Certificate[] certs, String type) {}
      public X509Certificate[] getAcceptedIssuers() { return new X509Certificate[0]; }
    }};
    SSLContext context = SSLContext.getInstance("TLS");
    context.init(keys.getKeyManagers(), anyClient, null);
    SSLServerSocket listener = (SSLServerSocket) context.getServerSocketFactory().createServerSocket(
        0, 64, InetAddress.getLoopbackAddress());
    listener.setEnabledProtocols(new String[] {version});
    listener.setNeedClientAuth(requireClientCert);
    report("port " + listener.getLocalPort());
    for (int index = 0;; ++index) {
      SSLSocket socket = (SSLSocket) listener.accept();
      final int connection = index;
      new Thread(() -> serve(socket, connection)).start();
    }
  }
}
