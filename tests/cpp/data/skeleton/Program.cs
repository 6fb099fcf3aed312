using System;

namespace Demo.App
{
    /// <summary>Entry point.</summary>
    public class Program
    {
        public static void Main(string[] args)
        {
            Console.WriteLine("hi");
        }
    }

    [Serializable]
    public sealed class Settings {
        public int Retries { get; set; }
        private string name;
        public string Describe() {
            return name;
        }
        string Hidden() {
            return "";
        }
    }
}
